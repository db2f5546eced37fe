#include "app/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/duration.h"

namespace zentiq {
namespace {

// Far more than any password; a larger file is read no further.
constexpr size_t kMostRead = 64 * 1024;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> PasswordFileFromEnvironment() {
  const char* path = std::getenv(std::string(kPasswordFileVariable).c_str());
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

Result<std::string> ReadPrivateFile(const std::string& path, std::string_view what, size_t limit) {
  const std::string quoted = QuoteText(path);
  // The checks look at the file that was opened, not at whatever the path
  // names a moment later.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return Failf("{} {}: {}", what, quoted, std::strerror(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Failf("{} {}: {}", what, quoted, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return Failf("{} {} is not a regular file", what, quoted);
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Failf("{} {} has group or world access; permissions should be u=rw (0600) or less", what, quoted);
  }
  std::string content(limit, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("{} {}: {}", what, quoted, std::strerror(errno));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  content.resize(filled);
  return content;
}

Result<std::string> ReadPasswordFile(const std::string& path) {
  Result<std::string> content = ReadPrivateFile(path, "password file", kMostRead);
  if (!content) return content;
  content->resize(std::min(content->find_first_of("\r\n"), content->size()));
  if (content->empty()) return Failf("password file {} is empty", QuoteText(path));
  return content;
}

}  // namespace zentiq
