// The parsed form of one cron pattern and the computation of its next run.
//
// Two grammars are accepted:
//   - seven fields "second minute hour day month dayOfWeek year", each a
//     decimal number or "*", separated by single spaces;
//   - "@every " followed by optional hours "h", minutes "m", seconds "s" and
//     milliseconds "MS", in that order ("@every 1h0m", "@every 500MS").
// Both are found by an unanchored leftmost-first search (pattern_search.h),
// so text before the first field or after the last recognised part is
// ignored. Any text gives a schedule or an error, however long its digit
// runs.
//
// Every numeric field uses -1 for "unset" ("*" or an absent interval part).
// A schedule computes in interval mode when one of the every_* fields is
// greater than 0, and in calendar mode otherwise.
//
// The calendar computation is deliberately a single pass over the units from
// year down to second, not a search for the next matching instant: each
// wildcard takes the current or the lowest value, a fixed unit that has
// already passed moves the next larger unit on by one, and Time::Date
// normalises the result. Its exact cases are documented at getNextTimestamp.
//
// Thread safety: a Schedule is a plain value. After initialize() it is only
// read, and const members may be called from any number of threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace zentiq {

struct Schedule {
  // Zone in which calendar fields are read and the next time is built.
  Zone loc;
  int64_t second = -1;       // 0 to 59
  int64_t minute = -1;       // 0 to 59
  int64_t hour = -1;         // 0 to 23
  int64_t day = -1;          // 1 to 31; 0 is accepted and means "the day before the 1st"
  int64_t day_of_week = -1;  // 0 = Sunday to 6 = Saturday
  int64_t year = -1;
  int64_t month = -1;      // 1 to 12
  int64_t month_obj = -1;  // the month the calendar computation starts from (January = 1)
  int64_t every_millisecond_set = -1;
  int64_t every_second_set = -1;
  int64_t every_minute_set = -1;
  int64_t every_hour_set = -1;

  // Resets every field to -1 and `loc` to `zone`, then parses `pattern` and
  // returns validate(). Parsing stops at the first failing field: fields
  // before it keep their values, the failing field holds 0, later ones stay
  // -1. Errors, besides those of validate() and
  // extractNumberFromCronSection():
  //   "month index is out of bounds"         (month 0 or above 12)
  //   "invalid format of cron pattern"       ("@every " with no unit)
  //   "invalid cron string '<pattern>'. Do note that no slashes / are allowed"
  Status initialize(std::string_view pattern, const Zone& zone);

  // Runs all range checks and joins the messages of those that fail into one
  // error, in this order, each message ending in "; " and the whole text
  // trimmed of spaces at both ends:
  //   "second: %d is outside -1 to 59 range; "
  //   "minute: %d is outside -1 to 59 range; "
  //   "hour: %d is outside -1 to 23 range; "
  //   "day: %d is outside -1 to %d range; "   (bound: 31, or the month's
  //                                            maximum when month > 0)
  //   "dayOfWeek: %d is outside -1 to 6 range; "
  //   "dayOfWeek: %d and day: %d are both set, set only one; "
  //   "month: %d is outside -1 to 12 range; "
  //   "monthObj: %d is outside -1 to 12 range; "
  //   "year: %d is outside -1 to positive infinity range; "
  //   "everyMillisecondSet: %d is outside -1 to 999 range; "
  //   "everySecondSet: %d is outside -1 to 59 range; "
  //   "everyMinuteSet: %d is outside -1 to 59 range; "
  //   "everyHourSet: %d is outside -1 to 23 range; "
  // Day 0 passes the day check and does not count as set.
  Status validate() const;

  // The next run after `lastRun` (the zero Time for the first computation),
  // given the current time `now` expressed in `loc`. No side effects.
  //
  // Interval mode: `now` (first computation) or `lastRun`, plus every
  // positive interval part. Never fails; the result may lie in the past.
  //
  // Calendar mode: working values start from the fields (year: the current
  // year when unset; month: month_obj). Five cascades join year>month,
  // month>day, day>hour, hour>minute and minute>second; for a larger unit H
  // and the next smaller unit L, the first case that holds applies:
  //   L unset and cur(H) == h:                           l = cur(L)
  //   L unset and cur(H) != h:                           l = lowest L
  //   H unset, L < cur(L), cur(H) == h:                  h += 1
  //   H unset, L == cur(L), not the first, cur(H) == h:  h += 1
  // (the day>hour cascade takes the last two cases only when day_of_week is
  // unset). Between month>day and day>hour, when day_of_week is set and day
  // is not, the day moves on to the next such weekday counted from `now`'s
  // weekday (a week on when it is today, except on the first computation).
  // The result is built in `loc` with Time::Date, which normalises
  // out-of-range parts. Error when it lies before `now`:
  //   "next timestamp <built> is before now <now>"
  // with both times in Time::String() form.
  Result<Time> getNextTimestamp(const Time& lastRun, const Time& now) const;

  // True when the schedule computes in interval mode.
  bool IsInterval() const;
};

// -1 when `text` equals `unset_text`; otherwise `text` as a signed decimal
// 64-bit integer. Errors:
//   parsing "<text>": invalid syntax
//   parsing "<text>": value out of range
Result<int64_t> extractNumberFromCronSection(std::string_view text, std::string_view unset_text);

// The calendar month (January = 1) of a zero-based month index 0 to 11.
// Error: "month index is out of bounds".
Result<int64_t> getMonthByIndex(int64_t index);

// The highest day number of month 1 to 12; February always has 29. A month
// outside 1 to 12 gives 31 (validate() reports such a month on its own).
int64_t getMaxNumberOfDaysInMonth(int64_t month);

}  // namespace zentiq
