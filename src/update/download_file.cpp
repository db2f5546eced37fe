#include "update/download_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace zentiq {
namespace {

std::unexpected<Error> SystemFailure(std::string_view operation, std::string_view path, int error) {
  return Failf("{} {}: {}", operation, path, std::strerror(error));
}

}  // namespace

DownloadFile::DownloadFile(std::string path) : path_(std::move(path)) {}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty() && !committed_) ::unlink(temporary_.c_str());
}

Status DownloadFile::Open() {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = fmt::format("{}.{:08x}{:08x}.part", path_, random(), random());
    // O_EXCL: never write into a file that someone else put there.
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
    if (fd_ >= 0) {
      temporary_ = candidate;
      return {};
    }
    if (errno != EEXIST || attempt == 10) return SystemFailure("open", candidate, errno);
  }
}

Status DownloadFile::Append(std::string_view piece) {
  if (fd_ < 0) {
    if (Status opened = Open(); !opened) return opened;
  }
  while (!piece.empty()) {
    const ssize_t written = ::write(fd_, piece.data(), piece.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return SystemFailure("write", temporary_, errno);
    }
    piece.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

Status DownloadFile::Commit() {
  if (fd_ < 0) {
    if (Status opened = Open(); !opened) return opened;
  }
  if (::fsync(fd_) != 0) return SystemFailure("sync", temporary_, errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return SystemFailure("close", temporary_, errno);
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    return Failf("rename {} {}: {}", temporary_, path_, std::strerror(errno));
  }
  committed_ = true;
  return {};
}

}  // namespace zentiq
