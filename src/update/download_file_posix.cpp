#include "update/download_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

constexpr mode_t kProgramMode = 0755;

}  // namespace

DownloadFile::~DownloadFile() {
  // Unlinked before the descriptor (and with it the lock) goes, so that no
  // RemoveAbandonedParts elsewhere takes it for an abandoned file meanwhile.
  if (!temporary_.empty() && !committed_) ::unlink(temporary_.c_str());
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

Status DownloadFile::Open() {
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = fmt::format("{}.{:08x}{:08x}.part", path_, random(), random());
    // O_EXCL: never write into a file that someone else put there. Created
    // for the owner alone; the mode below does not depend on the umask.
    fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    const int fd = static_cast<int>(fd_);
    if (fd_ < 0) {
      if (errno != EEXIST || attempt == 10) return SystemFailure("open", candidate, errno);
      continue;
    }
    temporary_ = candidate;
    if (::fchmod(fd, kProgramMode) != 0) return SystemFailure("open", candidate, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return SystemFailure("open", candidate, errno);
    // RemoveAbandonedParts elsewhere may have taken the file in the moment
    // before it was locked: then it is gone, and another name is tried.
    struct stat info {};
    if (::fstat(fd, &info) != 0) return SystemFailure("open", candidate, errno);
    if (info.st_nlink > 0) return {};
    ::close(fd);
    fd_ = -1;
    temporary_.clear();
    if (attempt == 10) return Failf("open {}: removed while it was opened", candidate);
  }
}

uint64_t DownloadFile::Limit() {
  if (limit_known_) return limit_;
  limit_known_ = true;
  limit_ = max_bytes_;
  const size_t slash = path_.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  struct statvfs space {};
  if (::statvfs(directory.c_str(), &space) == 0) {
    const uint64_t half_free = static_cast<uint64_t>(space.f_bavail) * space.f_frsize / 2;
    if (half_free < limit_) {
      limit_ = half_free;
      limit_by_space_ = true;
    }
  }
  return limit_;
}



Status DownloadFile::Append(std::string_view piece) {
  if (piece.size() > Limit() - written_) return Failf("the download is larger than {}", LimitText());
  if (fd_ < 0) {
    if (Status opened = Open(); !opened) return opened;
  }
  while (!piece.empty()) {
    const ssize_t written = ::write(static_cast<int>(fd_), piece.data(), piece.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return SystemFailure("write", temporary_, errno);
    }
    piece.remove_prefix(static_cast<size_t>(written));
    written_ += static_cast<uint64_t>(written);
  }
  return {};
}

Status DownloadFile::Commit() {
  if (fd_ < 0) {
    if (Status opened = Open(); !opened) return opened;
  }
  if (::fsync(static_cast<int>(fd_)) != 0) return SystemFailure("sync", temporary_, errno);
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    return Failf("rename {} {}: {}", temporary_, path_, std::strerror(errno));
  }
  committed_ = true;
  const int fd = static_cast<int>(fd_);
  fd_ = -1;
  if (::close(fd) != 0) return SystemFailure("close", path_, errno);
  return {};
}

size_t LongestFileName(const std::string& folder) {
  const long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return name_max > 0 ? static_cast<size_t>(name_max) : size_t{255};
}

void DownloadFile::RemoveAbandonedParts(const std::string& directory, std::string_view prefix) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !IsTemporaryName(name)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) continue;
    struct stat info {};
    // A live download holds its lock until its file is gone or renamed.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace zentiq
