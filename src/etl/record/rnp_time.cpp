/*
 * Reads and writes RnpTime for JSON and the database. ReadClock extracts the numbers and Check
 * tests their ranges; ParseFull and ParseZoneless combine the two and report a Problem code, which
 * Parsed turns into a result or a message. UnmarshalJSON tries the full form and then the zoneless
 * one, while Scan takes the full form alone. Timestamps are written through AppendFullForm.
 */
#include "etl/record/rnp_time.h"

#include <cstdint>
#include <variant>

#include "core/duration.h"
#include "core/civil_days.h"
#include "core/fixed_digits.h"

namespace zentiq {
namespace {

constexpr std::string_view kFullLayout = "YYYY-MM-DDThh:mm:ss.sssZ";
constexpr std::string_view kZonelessLayout = "YYYY-MM-DDThh:mm:ss[.fraction]";
constexpr size_t kClockLength = 19;  // up to and including the seconds
constexpr size_t kFullLength = 24;

// Holds the numbers as read, so a month of 99 is possible until Check has passed.
struct ClockFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Two decimal digits, or -1.
int TwoDigits(const char* p) {
  // A character below '0' wraps to a huge unsigned number, so the single test against 10 rejects
  // characters on both sides of the digits.
  const unsigned tens = static_cast<unsigned char>(p[0]) - '0';
  const unsigned ones = static_cast<unsigned char>(p[1]) - '0';
  return tens < 10 && ones < 10 ? static_cast<int>(tens * 10 + ones) : -1;
}

// Reads "YYYY-MM-DDThh:mm:ss" at the start of `text` without range checks.
bool ReadClock(std::string_view text, ClockFields& f) {
  if (text.size() < kClockLength) return false;
  const char* p = text.data();
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':') return false;
  const int century = TwoDigits(p), year = TwoDigits(p + 2), month = TwoDigits(p + 5), day = TwoDigits(p + 8),
            hour = TwoDigits(p + 11), minute = TwoDigits(p + 14), second = TwoDigits(p + 17);
  // A failed read is -1, whose sign bit survives the OR; values from 0 to 99 never set it. One
  // test thus covers all seven numbers.
  if ((century | year | month | day | hour | minute | second) < 0) return false;
  f = {century * 100 + year, month, day, hour, minute, second};
  return true;
}

// What is wrong with a text, so that the error message is only built when
// someone wants it.
enum class Problem { kNone, kForm, kMonth, kDay, kHour, kMinute, kSecond };

// Reports the first bad field. The month must be tested before the day, since DaysInMonth relies
// on it.
Problem Check(const ClockFields& f) {
  if (f.month < 1 || f.month > 12) return Problem::kMonth;
  if (f.day < 1 || f.day > DaysInMonth(f.year, f.month)) return Problem::kDay;
  if (f.hour > 23) return Problem::kHour;
  if (f.minute > 59) return Problem::kMinute;
  if (f.second > 59) return Problem::kSecond;
  return Problem::kNone;
}

// Expects fields that Check has accepted. No offset is passed, so the clock counts as UTC.
Time ToTime(const ClockFields& f, int nanosecond) {
  return civil_days::ToTime(f.year, f.month, f.day, f.hour, f.minute, f.second, nanosecond);
}

Problem ParseFull(std::string_view text, Time& out) {
  ClockFields f;
  int millisecond = 0;
  // The length test guards the fixed positions 19 to 23 that are read after it.
  if (text.size() != kFullLength || !ReadClock(text, f) || text[19] != '.' ||
      !fixed_digits::Read(text, 20, 3, millisecond) || text[23] != 'Z') {
    return Problem::kForm;
  }
  const Problem problem = Check(f);
  // `out` is written only on success, so a failed attempt leaves the caller's value alone.
  if (problem == Problem::kNone) out = ToTime(f, millisecond * 1'000'000);
  return problem;
}

Problem ParseZoneless(std::string_view text, Time& out) {
  ClockFields f;
  int nanosecond = 0;
  bool well_formed = ReadClock(text, f);
  // With exactly 19 characters there is no fraction and the nanoseconds stay 0. One more character
  // is enough for the substr below to be valid, even if it is empty.
  if (well_formed && text.size() > kClockLength) {
    const std::string_view fraction = text.substr(kClockLength + 1);
    well_formed = text[kClockLength] == '.' && !fraction.empty() && fraction.size() <= 9 &&
                  fixed_digits::Read(fraction, 0, fraction.size(), nanosecond);
    // Scales the digits to nanoseconds: ".5" is read as 5 and multiplied by ten eight times,
    // giving 500000000. The limit of nine digits keeps the result within an int.
    for (size_t i = fraction.size(); well_formed && i < 9; ++i) nanosecond *= 10;
  }
  if (!well_formed) return Problem::kForm;
  const Problem problem = Check(f);
  if (problem == Problem::kNone) out = ToTime(f, nanosecond);
  return problem;
}

Result<Time> Parsed(std::string_view text, std::string_view layout, Problem problem, Time time) {
  std::string_view reason;
  switch (problem) {
    case Problem::kNone: return time;
    case Problem::kForm: return Failf("parsing time {}: not in the form {}", QuoteText(text), layout);
    case Problem::kMonth: reason = "month out of range"; break;
    case Problem::kDay: reason = "day out of range"; break;
    case Problem::kHour: reason = "hour out of range"; break;
    case Problem::kMinute: reason = "minute out of range"; break;
    case Problem::kSecond: reason = "second out of range"; break;
  }
  return Failf("parsing time {}: {}", QuoteText(text), reason);
}

}  // namespace

Result<Time> ParseTimestamp(std::string_view text) {
  Time time;
  const Problem problem = ParseFull(text, time);
  return Parsed(text, kFullLayout, problem, time);
}

Result<Time> ParseTimestampWithoutTimeZone(std::string_view text) {
  Time time;
  const Problem problem = ParseZoneless(text, time);
  return Parsed(text, kZonelessLayout, problem, time);
}

bool RnpTime::IsSet() const {
  // The casts to unsigned make an overflow wrap; in signed arithmetic it would be undefined.
  const uint64_t wrapped = static_cast<uint64_t>(SecondsSinceYearOne()) * 1'000'000'000u +
                           static_cast<uint64_t>(Nanosecond());
  return wrapped != 0;
}

Status RnpTime::UnmarshalJSON(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  if (raw == "null") {
    static_cast<Time&>(*this) = Time();
    return {};
  }
  // Refers to the receiver itself, so ParseFull stores its result there directly.
  Time& time = *this;
  if (ParseFull(raw, time) == Problem::kNone) return {};  // its error would be dropped
  // Full-form texts with a bad field end up here too: 2021-13-01T00:00:00.000Z is reported as not
  // in the zoneless form, because Z is no fraction digit, and not as a month error.
  Result<Time> zoneless = ParseTimestampWithoutTimeZone(raw);
  if (!zoneless) {
    time = Time();
    return Fail(zoneless.error());
  }
  time = std::move(*zoneless);
  return {};
}

void RnpTime::AppendFullForm(std::string& out) const {
  const civil_days::Reading c = civil_days::Read(*this);
  civil_days::AppendDateAndClock(out, c);
  out.push_back('.');
  // 999999999 nanoseconds give 999, so the seconds never need a carry.
  fixed_digits::Append(out, c.nanosecond / 1'000'000, 3);  // truncated, not rounded
  out.push_back('Z');
}

void RnpTime::AppendJson(std::string& out) const {
  if (!IsSet()) {
    out += "null";
    return;
  }
  // The full form has no character that JSON must escape, so plain quotes suffice.
  out.push_back('"');
  AppendFullForm(out);
  out.push_back('"');
}

std::string RnpTime::MarshalJSON() const {
  std::string out;
  AppendJson(out);
  return out;
}

// Scan accepts this text only for years 0 to 9999, since a longer year breaks the fixed length of
// 24.
std::string RnpTime::Value() const {
  std::string out;
  AppendFullForm(out);
  return out;
}

Status RnpTime::Scan(const DbValue& value) {
  std::string_view text;
  if (std::holds_alternative<std::monostate>(value)) {
    *this = RnpTime();
    return {};
  }
  if (const auto* bytes = std::get_if<DbBytes>(&value)) {
    // Views the bytes in place; `value` outlives the parse, so no copy is needed.
    text = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  } else if (const auto* string = std::get_if<std::string>(&value)) {
    text = *string;
  } else {
    return Fail("invalid type for RnpTime");
  }
  // The receiver is assigned before the error is returned, so a failed parse cannot leave an
  // earlier time behind.
  Result<Time> parsed = ParseTimestamp(text);
  *this = parsed ? RnpTime(*parsed) : RnpTime();
  if (!parsed) return Fail(parsed.error());
  return {};
}

}  // namespace zentiq
