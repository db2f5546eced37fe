// The platform the program was built for, as the update service names it,
// so that the service offers the matching release.
#pragma once

#include <string_view>

namespace zentiq::platform {

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArchitecture = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArchitecture = "arm64";
#else
#error "unknown architecture: name it for the update service"
#endif

#if defined(_WIN32)
inline constexpr std::string_view kOperatingSystem = "windows";
inline constexpr std::string_view kExecutableSuffix = ".exe";
#elif defined(__linux__)
inline constexpr std::string_view kOperatingSystem = "linux";
inline constexpr std::string_view kExecutableSuffix = "";
#else
#error "unknown operating system: name it for the update service"
#endif

}  // namespace zentiq::platform
