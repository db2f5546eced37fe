#include "core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/duration.h"

namespace zentiq {
namespace {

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

// The access ACL of an open file as the kernel stores it (the extended
// attribute "system.posix_acl_access"): a version word, then entries of a
// tag, permission bits and a user or group id, all little-endian.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10, kAclOther = 0x20;

uint32_t LittleEndian(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

enum class Access { kOwnerOnly, kOthers, kUnknown };

// Who besides the owner may open the file, judged by its ACL when it has
// one and by its mode bits otherwise. With an ACL the group bits of the
// mode are only its mask: a named entry for the owner, or entries that the
// mask cancels, give nobody else anything.
Access WhoMayAccess(int fd, const struct stat& info) {
  unsigned char acl[4 + 8 * 64];
  const ssize_t size = ::fgetxattr(fd, "system.posix_acl_access", acl, sizeof acl);
  if (size < 0) {
    if (errno != ENODATA && errno != ENOTSUP) return Access::kUnknown;
    return (info.st_mode & (S_IRWXG | S_IRWXO)) == 0 ? Access::kOwnerOnly : Access::kOthers;
  }
  if (size < 4 || (size - 4) % 8 != 0 || LittleEndian(acl, 4) != kAclVersion) return Access::kUnknown;
  uint32_t mask = 07;
  for (ssize_t at = 4; at < size; at += 8) {
    if (LittleEndian(acl + at, 2) == kAclMask) mask = LittleEndian(acl + at + 2, 2);
  }
  for (ssize_t at = 4; at < size; at += 8) {
    const uint32_t tag = LittleEndian(acl + at, 2);
    const uint32_t permissions = LittleEndian(acl + at + 2, 2);
    const uint32_t id = LittleEndian(acl + at + 4, 4);
    const bool others = (tag == kAclUser && id != info.st_uid && (permissions & mask) != 0) ||
                        ((tag == kAclGroupObj || tag == kAclGroup) && (permissions & mask) != 0) ||
                        (tag == kAclOther && permissions != 0);
    if (others) return Access::kOthers;
  }
  return Access::kOwnerOnly;
}

// Whether `path` lies in the folder where the service manager puts the
// service's credentials ($CREDENTIALS_DIRECTORY). Those files are made by
// the manager itself, with the owner and ACL it chooses for them.
bool InCredentialsDirectory(const std::string& path) {
  const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
  if (directory == nullptr || *directory == '\0') return false;
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::canonical(directory, error);
  if (error) return false;
  const std::filesystem::path file = std::filesystem::canonical(path, error);
  if (error) return false;
  return file.parent_path() == folder;
}

}  // namespace

Result<std::string> ReadPrivateFile(const std::string& path, std::string_view what, size_t limit) {
  const std::string quoted = QuoteText(path);
  // The checks look at the file that was opened, not at whatever the path
  // names a moment later. O_NONBLOCK: opening a FIFO would otherwise wait
  // for a writer before the checks could refuse it.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return Failf("{} {}: {}", what, quoted, std::strerror(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Failf("{} {}: {}", what, quoted, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return Failf("{} {} is not a regular file", what, quoted);
  if (!InCredentialsDirectory(path)) {
    switch (WhoMayAccess(file.get(), info)) {
      case Access::kOwnerOnly: break;
      case Access::kOthers:
        return Failf("{} {} has group or world access; permissions should be u=rw (0600) or less", what, quoted);
      case Access::kUnknown: return Failf("{} {} has an access control list that cannot be read", what, quoted);
    }
  }
  const auto too_large = [&] { return Failf("{} {} is larger than {} KiB", what, quoted, limit / 1024); };
  if (info.st_size > static_cast<off_t>(limit)) return too_large();
  std::string content(limit + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("{} {}: {}", what, quoted, std::strerror(errno));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  // It grew after the check.
  if (filled > limit) return too_large();
  content.resize(filled);
  return content;
}

}  // namespace zentiq
