// Private files on Windows: judged by the file's ACL. Read access may be
// granted to the file's owner, SYSTEM and the Administrators group only,
// as Windows itself grants them on a user's profile folder, and to the
// account this process runs as (a service's virtual account reading the
// file an administrator made for it); an entry that
// gives anybody else read access, or no ACL at all (everybody), refuses
// the file with the texts of the Linux checks.
#include "core/private_file.h"

#include <windows.h>
#include <aclapi.h>

#include <string>

#include "core/duration.h"  // QuoteText
#include "core/windows_text.h"

namespace zentiq {
namespace {

using windows::SystemText;
using windows::Widen;



class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

enum class Access { kOwnerOnly, kOthers, kUnknown };

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return CreateWellKnownSid(type, nullptr, buffer, &size) && EqualSid(sid, buffer);
}

// The user of this process's token; false when it cannot be read.
bool ProcessUser(BYTE (&buffer)[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)]) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  const bool read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != FALSE;
  CloseHandle(token);
  return read;
}

constexpr ACCESS_MASK kReading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;

Access WhoMayAccess(HANDLE file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return Access::kUnknown;
  }
  BYTE user_buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
  const PSID user = ProcessUser(user_buffer) ? reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid : nullptr;
  Access access = Access::kOwnerOnly;
  if (dacl == nullptr) access = Access::kOthers;  // no DACL: everybody may
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount && access == Access::kOwnerOnly; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) {
      access = Access::kUnknown;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & kReading) == 0) continue;
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (EqualSid(sid, owner) || (user != nullptr && EqualSid(sid, user)) || IsWellKnown(sid, WinLocalSystemSid) ||
        IsWellKnown(sid, WinBuiltinAdministratorsSid)) {
      continue;
    }
    access = Access::kOthers;
  }
  LocalFree(descriptor);
  return access;
}

}  // namespace

Result<std::string> ReadPrivateFile(const std::string& path, std::string_view what, size_t limit) {
  const std::string quoted = QuoteText(path);
  // The checks look at the file that was opened, not at whatever the path
  // names a moment later.
  FileHandle file(CreateFileW(Widen(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return Failf("{} {}: {}", what, quoted, SystemText(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Failf("{} {} is not a regular file", what, quoted);
  }
  switch (WhoMayAccess(file.get())) {
    case Access::kOwnerOnly: break;
    case Access::kOthers:
      return Failf("{} {} has group or world access; permissions should be u=rw (0600) or less", what, quoted);
    case Access::kUnknown: return Failf("{} {} has an access control list that cannot be read", what, quoted);
  }
  const auto too_large = [&] { return Failf("{} {} is larger than {} KiB", what, quoted, limit / 1024); };
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return too_large();
  std::string content(limit + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    DWORD n = 0;
    if (!ReadFile(file.get(), content.data() + filled, static_cast<DWORD>(content.size() - filled), &n, nullptr)) {
      return Failf("{} {}: {}", what, quoted, SystemText(GetLastError()));
    }
    if (n == 0) break;
    filled += n;
  }
  if (filled > limit) return too_large();  // it grew after the check
  content.resize(filled);
  return content;
}

}  // namespace zentiq
