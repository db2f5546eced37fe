#include "etl/record/business_day.h"

#include <fmt/format.h>

#include "core/civil_days.h"
#include "etl/record/rnp_time.h"

namespace zentiq {
namespace {

// Business days lie within this many days of any date of the years 1 to
// 9999; checking it first keeps the day count far from overflowing.
constexpr int64_t kLargestOffset = 4'000'000;

}  // namespace

Result<std::string> BusinessDayText(const Time& now, int64_t offset) {
  const CivilTime today = now.Local().Civil();
  const int64_t today_days = civil_days::FromDate(today.year, today.month, today.day);
  const auto out_of_range = [&] {
    return Failf("the business day {} days from {:04}-{:02}-{:02} is outside the years 1 to 9999", offset,
                 today.year, today.month, today.day);
  };
  if (offset < -kLargestOffset || offset > kLargestOffset) return out_of_range();
  const int64_t business_year = civil_days::ToDate(today_days + offset).year;
  if (business_year < 1 || business_year > 9999) return out_of_range();

  // 22:00 on the day before, as the local clock reads it; the full form
  // writes a time's own clock fields, so a UTC time with those fields
  // gives the same text.
  const civil_days::Date named = civil_days::ToDate(today_days + offset - 1);
  std::string text;
  RnpTime(Time::Date(named.year, named.month, named.day, 22, 0, 0, 0, Zone::Utc())).AppendFullForm(text);
  return text;
}

}  // namespace zentiq
