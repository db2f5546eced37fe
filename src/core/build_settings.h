// Values fixed when the program is built. The configurable ones come from
// CMake cache variables (ZENTIQ_*) so that a test build can point the same
// code at loopback peers; they are compiled into build_settings.cpp only.
#pragma once

#include <string_view>

namespace zentiq::build {

inline constexpr std::string_view kVersion = "0.0.1-alpha.3";
inline constexpr std::string_view kProductName = "Zentiq";

// Base URL (scheme and host, no trailing slash) of the application service
// that offers updates; empty when the build has no update service.
std::string_view AppServiceBaseUrl();
// Scheme and host of the RNP API, without a trailing slash.
std::string_view RnpApiOrigin();
// CA bundle that replaces the system trust store; empty means the system store.
std::string_view CaFile();
// Cron pattern under which every nomination pipeline is scheduled.
std::string_view PipelineSchedule();

}  // namespace zentiq::build
