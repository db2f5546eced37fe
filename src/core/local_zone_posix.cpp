// The local zone on POSIX systems: localtime_r with the zone's own fields.
#include "core/local_zone.h"

#include <ctime>
#include <mutex>

namespace zentiq::local_zone {

Reading At(int64_t unix_seconds) {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
  std::tm fields{};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  if (localtime_r(&t, &fields) == nullptr) return {"UTC", 0};
  return {fields.tm_zone != nullptr ? fields.tm_zone : "", static_cast<int>(fields.tm_gmtoff)};
}

}  // namespace zentiq::local_zone
