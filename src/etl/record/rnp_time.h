// RnpTime: the timestamp type of nomination records, read and written in the
// text forms of the RNP service.
//
// Full form, 24 characters:  2021-06-14T22:00:00.000Z
// Zoneless form, 19 characters plus an optional fraction of 1 to 9 digits:
//                            2021-06-14T22:00:00  2021-06-14T22:00:00.5
//
// The final Z of the full form is a fixed letter, not an interpreted zone:
// reading takes the clock fields as UTC; writing prints the value's own clock
// fields (in its own zone, never converted to UTC) with milliseconds
// truncated, not rounded, followed by the same literal Z.
//
// Thread safety: RnpTime is an immutable-by-convention value; copies are
// independent. The parse functions are pure.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "etl/record/db_value.h"

namespace zentiq {

// Parses the full form. Every field must have exactly its width; month, day
// (against the month's length, leap years included), hour (00 to 23), minute
// and second (00 to 59) must be in range, and nothing may follow the Z.
// Gives the instant in UTC. Errors name the text:
//   parsing time "<text>": not in the form YYYY-MM-DDThh:mm:ss.sssZ
//   parsing time "<text>": month out of range   (also day, hour, minute, second)
Result<Time> ParseTimestamp(std::string_view text);

// Parses the zoneless form, optionally followed by a point and 1 to 9 digits
// of fraction; nothing else may follow. Ranges as for ParseTimestamp. Gives
// the instant in UTC. Errors:
//   parsing time "<text>": not in the form YYYY-MM-DDThh:mm:ss[.fraction]
//   parsing time "<text>": month out of range   (also day, hour, minute, second)
Result<Time> ParseTimestampWithoutTimeZone(std::string_view text);

// Wraps exactly one Time. The default value is the zero instant
// 0001-01-01T00:00:00Z, which means "unset". All read-only members of Time
// (calendar fields, comparison, arithmetic, zone conversion, formatting) are
// inherited unchanged; those that yield a time yield a plain Time.
class RnpTime : public Time {
 public:
  RnpTime() = default;
  explicit RnpTime(Time time) : Time(std::move(time)) {}

  const Time& time() const { return *this; }

  // False only for the zero instant: with s the whole seconds since
  // 0001-01-01 UTC and n the nanoseconds, exactly when s * 1e9 + n is 0 in
  // wrapping 64-bit arithmetic. (A few instants millions of years away from
  // year 1, which the full form cannot express, also count as unset.)
  bool IsSet() const;

  // Fills the receiver from the raw bytes of one JSON value, quotes
  // included. All double quotes are stripped from both ends; no escape is
  // decoded. "null" (the literal or the string) gives the unset value. Then
  // the full form is tried, then the zoneless form; on failure the receiver
  // is unset and the zoneless form's error is returned.
  Status UnmarshalJSON(std::string_view raw);

  // "\"<full form>\"" (26 bytes) when set, else the four bytes null. Never
  // fails.
  std::string MarshalJSON() const;
  // Appends the bytes of MarshalJSON() to `out`.
  void AppendJson(std::string& out) const;

  // Database reading. NULL gives the unset value; bytes or a string are
  // parsed with ParseTimestamp only (the zoneless form is refused): on
  // failure the receiver is unset and the parse error is returned. Any other
  // alternative fails with "invalid type for RnpTime" and leaves the
  // receiver unchanged.
  Status Scan(const DbValue& value);

  // Database writing: always the full form, also for the unset value
  // ("0001-01-01T00:00:00.000Z"); never NULL, never fails.
  std::string Value() const;

  // Appends the full form (24 characters for years 0 to 9999; more digits
  // or a leading minus sign outside that range) to `out`.
  void AppendFullForm(std::string& out) const;
};

}  // namespace zentiq
