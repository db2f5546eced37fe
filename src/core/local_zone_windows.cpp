// The local zone on Windows: the C runtime's localtime_s (TZ when set, else
// the system's zone), the offset being the difference between the local
// clock reading and the instant.
#include "core/local_zone.h"

#include <ctime>
#include <mutex>

#include "core/civil_days.h"

namespace zentiq::local_zone {

Reading At(int64_t unix_seconds) {
  static std::once_flag once;
  std::call_once(once, [] { _tzset(); });
  std::tm fields{};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  if (localtime_s(&fields, &t) != 0) return {"UTC", 0};
  const int64_t reading = civil_days::FromDate(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday) * 86'400 +
                          fields.tm_hour * 3'600 + fields.tm_min * 60 + fields.tm_sec;
  const char* name = _tzname[fields.tm_isdst > 0 ? 1 : 0];
  return {name != nullptr ? name : "", static_cast<int>(reading - unix_seconds)};
}

}  // namespace zentiq::local_zone
