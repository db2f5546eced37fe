// Makes a test's file readable by its owner only, or by everybody: by its
// mode on POSIX, by a DACL of its own on Windows (the owner's full access,
// and read access for Everyone when `private_to_owner` is false). Under
// wine a file's DACL is made from its Linux mode, and setting a DACL that
// takes access away leaves the mode's bits for group and others as they
// were: there the Linux mode is set too, through the peer launcher (see
// support/peer_process.h). Returns false when the system refused.
#pragma once

#include <string>

#ifdef _WIN32
#include <winsock2.h>  // ahead of windows.h, as the peer process header below needs
#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "support/peer_process.h"
#include "support/test_platform.h"
#else
#include <sys/stat.h>
#endif

namespace zentiq::testing {

inline bool SetFileAccess(const std::string& path, bool private_to_owner) {
#ifdef _WIN32
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool have_user = GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!have_user) return false;
  PSID owner = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) return false;
  EXPLICIT_ACCESSA entries[2] = {};
  entries[0].grfAccessPermissions = GENERIC_ALL;
  entries[0].grfAccessMode = SET_ACCESS;
  entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entries[0].Trustee.TrusteeType = TRUSTEE_IS_USER;
  entries[0].Trustee.ptstrName = static_cast<LPSTR>(owner);
  entries[1].grfAccessPermissions = GENERIC_READ;
  entries[1].grfAccessMode = SET_ACCESS;
  entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entries[1].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entries[1].Trustee.ptstrName = static_cast<LPSTR>(everyone);
  PACL dacl = nullptr;
  bool set = SetEntriesInAclA(private_to_owner ? 1 : 2, entries, nullptr, &dacl) == ERROR_SUCCESS;
  if (set) {
    set = SetNamedSecurityInfoA(const_cast<char*>(path.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                dacl, nullptr) == ERROR_SUCCESS;
  }
  LocalFree(dacl);
  FreeSid(everyone);
  const bool under_wine = GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
  if (set && under_wine) {
    set = RunProgram({"/bin/chmod", private_to_owner ? "600" : "644", PeerPath(path)}) == 0;
  }
  return set;
#else
  return ::chmod(path.c_str(), private_to_owner ? 0600 : 0644) == 0;
#endif
}

}  // namespace zentiq::testing
