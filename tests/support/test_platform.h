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

// A new folder `<parent>/<stem>XXXXXX` that did not exist before, which
// only the user may enter on POSIX; empty when none could be made.
inline std::filesystem::path MakeTempFolder(const std::string& stem,
                                            std::filesystem::path parent = std::filesystem::temp_directory_path()) {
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
