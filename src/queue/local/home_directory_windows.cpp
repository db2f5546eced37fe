#include "queue/local/home_directory.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace zentiq {

// The user's profile folder (%USERPROFILE%, C:\Users\<name>) from the
// known-folder API, which also answers for a service account whose
// environment names none.
Result<std::filesystem::path> UserHomeDir() {
  PWSTR folder = nullptr;
  const HRESULT found = SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(found) || folder == nullptr) {
    if (folder != nullptr) CoTaskMemFree(folder);
    return Fail("$HOME is not defined");
  }
  std::filesystem::path home(folder);
  CoTaskMemFree(folder);
  return home;
}

}  // namespace zentiq
