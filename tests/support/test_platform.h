// What the tests need of the system that POSIX and Windows spell
// differently: the environment, temporary folders, the local calendar.
// Not thread-safe where the C library's environment is not.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace zentiq::testing {

inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable
#else
  ::unsetenv(name);
#endif
}

inline void ResetLocalZone() {
#ifdef _WIN32
  ::_tzset();
#else
  ::tzset();
#endif
}

inline std::tm LocalCalendar(std::time_t t) {
  std::tm fields{};
#ifdef _WIN32
  ::localtime_s(&fields, &t);
#else
  ::localtime_r(&t, &fields);
#endif
  return fields;
}

// The folder of the tests' temporary files. Under wine it is the Linux
// /tmp (wine's drive Z: is the Linux root), so that the Linux peers of a
// test find the files by the same path (see PeerPath).
inline std::filesystem::path TestTempDirectory() {
#ifdef _WIN32
  return "Z:\\tmp";
#else
  return std::filesystem::temp_directory_path();
#endif
}

// A path under TestTempDirectory() as a Linux peer of the test names it,
// for files that the peer reads (a server's configuration): under wine
// "Z:\\tmp\\x\\y" is "/tmp/x/y"; on Linux the path as it is.
inline std::string PeerPath(const std::filesystem::path& path) {
  std::string text = path.string();
#ifdef _WIN32
  if (text.size() >= 2 && (text[0] == 'Z' || text[0] == 'z') && text[1] == ':') text.erase(0, 2);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
#endif
  return text;
}

// A new folder `<parent>/<stem>XXXXXX` that did not exist before, which
// only the user may enter on POSIX; empty when none could be made.
inline std::filesystem::path MakeTempFolder(const std::string& stem,
                                            std::filesystem::path parent = TestTempDirectory()) {
#ifndef _WIN32
  std::string pattern = (parent / (stem + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
#else
  std::random_device seed;
  std::mt19937_64 random(seed());
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = stem;
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    std::error_code error;
    if (std::filesystem::create_directory(parent / name, error)) return parent / name;
  }
  return {};
#endif
}

}  // namespace zentiq::testing
