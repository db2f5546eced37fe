// The business day that an RNP request names: the "busDay" field, written
// as 22:00 of the day before, in the RNP full form with its literal Z.
//
// Thread safety: pure function; the local zone is read through Time.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/time.h"

namespace zentiq {

// The busDay text for the business day `offset` days after the local date
// of `now` (today for 0, yesterday for -1): the date of today plus offset
// minus one, counted in whole calendar days of the machine's local zone, so
// month and year ends are crossed as the calendar has them, followed by
// "T22:00:00.000Z". Run on 15 June 2021 (local date), offset 0 gives
// "2021-06-14T22:00:00.000Z" and offset 1 "2021-06-15T22:00:00.000Z".
//
// Fails, rather than naming a wrong date, when the business day falls
// outside the years 1 to 9999:
//   the business day <offset> days from <YYYY-MM-DD> is outside the years 1 to 9999
Result<std::string> BusinessDayText(const Time& now, int64_t offset);

}  // namespace zentiq
