/*
 * Turns a cron pattern into numeric fields and computes the next run time from them. initialize()
 * tries the seven-field search first and the "@every " search second, converts each capture to a
 * number or -1, and ends in validate(); it must succeed before getNextTimestamp() is used. That
 * method either adds the interval parts to a starting time or settles the calendar units from year
 * down to second, each step relying on the larger unit settled before it.
 */
#include "scheduling/schedule.h"

#include <string>

#include <fmt/format.h>

#include "core/decimal.h"
#include "scheduling/pattern_search.h"

namespace zentiq {
namespace {

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool Outside(int64_t value, int64_t low, int64_t high) { return value < low || value > high; }

}  // namespace

Result<int64_t> extractNumberFromCronSection(std::string_view text, std::string_view unset_text) {
  if (text == unset_text) return -1;
  return ParseSignedDecimal(text, 64);
}

Result<int64_t> getMonthByIndex(int64_t index) {
  if (index < 0 || index > 11) return Fail("month index is out of bounds");
  return index + 1;
}

int64_t getMaxNumberOfDaysInMonth(int64_t month) {
  static constexpr int64_t kMaxDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  return kMaxDays[month - 1];
}

bool Schedule::IsInterval() const {
  return every_hour_set > 0 || every_minute_set > 0 || every_second_set > 0 ||
         every_millisecond_set > 0;
}

Status Schedule::initialize(std::string_view pattern, const Zone& zone) {
  *this = Schedule{};
  loc = zone;

  if (const auto found = SearchCronFields(pattern)) {
    int64_t* const fields[] = {&second, &minute, &hour, &day, &month, &day_of_week, &year};
    for (size_t i = 0; i < std::size(fields); ++i) {
      Result<int64_t> value = extractNumberFromCronSection((*found)[i], "*");
      *fields[i] = value.value_or(0);
      if (!value) return Fail(value.error());
      // Month 5 gives index 4 and month_obj 5; month 0 gives index -1 and fails. For "*" month_obj
      // stays -1 until the first cascade replaces it.
      if (fields[i] == &month && month != -1) {
        Result<int64_t> calendar_month = getMonthByIndex(month - 1);
        month_obj = calendar_month.value_or(0);
        if (!calendar_month) return Fail(calendar_month.error());
      }
    }
    return validate();
  }

  if (const auto found = SearchEveryParts(pattern)) {
    // An absent part is empty.
    int64_t* const fields[] = {&every_hour_set, &every_minute_set, &every_second_set,
                               &every_millisecond_set};
    for (size_t i = 0; i < std::size(fields); ++i) {
      Result<int64_t> value = extractNumberFromCronSection((*found)[i], "");
      *fields[i] = value.value_or(0);
      if (!value) return Fail(value.error());
    }
    // The search also matches a bare "@every ", which leaves all four parts unset.
    if (every_hour_set == -1 && every_minute_set == -1 && every_second_set == -1 &&
        every_millisecond_set == -1) {
      return Fail("invalid format of cron pattern");
    }
    return validate();
  }

  return Failf("invalid cron string '{}'. Do note that no slashes / are allowed", pattern);
}

Status Schedule::validate() const {
  std::string text;
  // With month 4 the bound is 30, so day 31 fails; with the month unset, day 31 passes.
  const int64_t max_days = month > 0 ? getMaxNumberOfDaysInMonth(month) : 31;
  if (Outside(second, -1, 59)) text += fmt::format("second: {} is outside -1 to 59 range; ", second);
  if (Outside(minute, -1, 59)) text += fmt::format("minute: {} is outside -1 to 59 range; ", minute);
  if (Outside(hour, -1, 23)) text += fmt::format("hour: {} is outside -1 to 23 range; ", hour);
  if (Outside(day, -1, max_days)) {
    text += fmt::format("day: {} is outside -1 to {} range; ", day, max_days);
  }
  if (Outside(day_of_week, -1, 6)) {
    text += fmt::format("dayOfWeek: {} is outside -1 to 6 range; ", day_of_week);
  }
  if (day > 0 && day_of_week > -1) {
    text += fmt::format("dayOfWeek: {} and day: {} are both set, set only one; ", day_of_week, day);
  }
  if (Outside(month, -1, 12)) text += fmt::format("month: {} is outside -1 to 12 range; ", month);
  if (Outside(month_obj, -1, 12)) {
    text += fmt::format("monthObj: {} is outside -1 to 12 range; ", month_obj);
  }
  if (year < -1) text += fmt::format("year: {} is outside -1 to positive infinity range; ", year);
  if (Outside(every_millisecond_set, -1, 999)) {
    text += fmt::format("everyMillisecondSet: {} is outside -1 to 999 range; ", every_millisecond_set);
  }
  if (Outside(every_second_set, -1, 59)) {
    text += fmt::format("everySecondSet: {} is outside -1 to 59 range; ", every_second_set);
  }
  if (Outside(every_minute_set, -1, 59)) {
    text += fmt::format("everyMinuteSet: {} is outside -1 to 59 range; ", every_minute_set);
  }
  if (Outside(every_hour_set, -1, 23)) {
    text += fmt::format("everyHourSet: {} is outside -1 to 23 range; ", every_hour_set);
  }
  // Trimming takes off the space after the last message but keeps its semicolon. Empty text means
  // that no check failed.
  const std::string_view trimmed = TrimSpaces(text);
  if (trimmed.empty()) return {};
  return Fail(std::string(trimmed));
}

Result<Time> Schedule::getNextTimestamp(const Time& lastRun, const Time& now) const {
  const bool is_initial_run = lastRun.IsZero();

  if (IsInterval()) {
    // With parts 1h and 30m and a last run at 08:00 the result is 09:30, whatever `now` is.
    Time next = is_initial_run ? now : lastRun;
    if (every_hour_set > 0) next = next.Add(every_hour_set * kHour);
    if (every_minute_set > 0) next = next.Add(every_minute_set * kMinute);
    if (every_second_set > 0) next = next.Add(every_second_set * kSecond);
    if (every_millisecond_set > 0) next = next.Add(every_millisecond_set * kMillisecond);
    return next;
  }

  const CivilTime current = now.Civil();
  int64_t y = year == -1 ? current.year : year;
  int64_t mo = month_obj;
  int64_t d = day;
  int64_t h = hour;
  int64_t mi = minute;
  int64_t s = second;

  // Joins a larger unit (field `fixed_high`, working value `high`, current
  // value `current_high`) to the next smaller one.
  const auto cascade = [is_initial_run](int64_t fixed_high, int64_t& high, int64_t current_high,
                                        int64_t fixed_low, int64_t& low, int64_t current_low,
                                        int64_t lowest, bool carry_allowed) {
    if (fixed_low == -1 && current_high == high) {
      low = current_low;
    } else if (fixed_low == -1) {
      // The larger unit is not the current one, so the wildcard starts from its lowest value.
      low = lowest;
    } else if (fixed_high == -1 && carry_allowed && fixed_low < current_low && current_high == high) {
      // At 10:30:00 the pattern "0 15 * * * * *" finds minute 15 already past, so the hour goes
      // from 10 to 11 and the result is 11:15:00.
      ++high;
    } else if (fixed_high == -1 && carry_allowed && fixed_low == current_low && !is_initial_run &&
               current_high == high) {
      // An equal value counts as already run: with minute 15 at 10:15 the hour becomes 11. On the
      // first computation it stays 10.
      ++high;
    }
  };

  // The order matters: the `low` that one call settles is the `high` that the next call compares
  // with the current time.
  cascade(year, y, current.year, month, mo, current.month, 1, true);
  cascade(month, mo, current.month, day, d, current.day, 1, true);
  if (day_of_week != -1 && day == -1) {
    // Monday (1) seen from Wednesday (3) gives -2, hence 5 days on. Wednesday itself gives 7, or 0
    // on the first computation.
    int64_t days_to_add = day_of_week - static_cast<int64_t>(current.weekday);
    if (days_to_add < 0 || (days_to_add == 0 && !is_initial_run)) days_to_add += 7;
    d += days_to_add;
  }
  // No carry when a weekday is set: one more day would leave that weekday.
  cascade(day, d, current.day, hour, h, current.hour, 0, day_of_week == -1);
  cascade(hour, h, current.hour, minute, mi, current.minute, 0, true);
  cascade(minute, mi, current.minute, second, s, current.second, 0, true);

  // A carry can leave month 13 or hour 24 here; Time::Date turns them into the next January or the
  // next day's midnight.
  const Time next = Time::Date(y, mo, d, h, mi, s, 0, loc);
  if (next.Before(now)) {
    return Failf("next timestamp {} is before now {}", next.String(), now.String());
  }
  return next;
}

}  // namespace zentiq
