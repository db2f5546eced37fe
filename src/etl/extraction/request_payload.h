// The fields of one RNP request: a map from text keys to JSON values, and its
// JSON encoding, the request body that Extract sends.
//
//   RequestPayload payload{{"icId", 402}, {"icName", "IFA"},
//                          {"nomTypeIds", PayloadValue::List{405, 406, 407}}};
//   EncodePayload(payload)  ->  {"icId":402,"icName":"IFA","nomTypeIds":[405,406,407]}
//
// Thread safety: PayloadValue and RequestPayload are plain values; copies
// are independent and const access from several threads is safe. The
// encoding functions are pure.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace zentiq {

// One JSON value of a payload: null, a boolean, an integer, a floating-point
// number, a text, or a list of values. Integer types convert to a 64-bit
// integer alternative and floating-point types to double, so that 402 is
// written as an integer and 402.5 as a number with a fraction. An integer
// keeps its value whatever its type: it is held as int64_t when it fits and
// as uint64_t only above INT64_MAX, so one number has one form and equal
// numbers compare equal.
class PayloadValue {
 public:
  using List = std::vector<PayloadValue>;
  using Variant = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, List>;

  PayloadValue() = default;  // null
  PayloadValue(std::nullptr_t) {}
  PayloadValue(bool value) : value_(value) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  PayloadValue(T value) : value_(static_cast<int64_t>(value)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  PayloadValue(T value) : value_(FromUnsigned(value)) {}
  template <std::floating_point T>
  PayloadValue(T value) : value_(static_cast<double>(value)) {}
  PayloadValue(std::string value) : value_(std::move(value)) {}
  PayloadValue(std::string_view value) : value_(std::string(value)) {}
  PayloadValue(const char* value) : value_(std::string(value)) {}
  PayloadValue(List value) : value_(std::move(value)) {}

  const Variant& value() const { return value_; }

  friend bool operator==(const PayloadValue&, const PayloadValue&) = default;

 private:
  static Variant FromUnsigned(uint64_t value) {
    if (value <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(value);
    return value;
  }

  Variant value_;
};

// Keys are kept in ascending byte order (std::string compares its bytes as
// unsigned char), which is the order in which they are encoded.
using RequestPayload = std::map<std::string, PayloadValue>;

// Appends `value` as compact JSON: texts as AppendJsonString writes them
// (with <, > and & as Unicode escapes), numbers as AppendJsonInt and
// AppendJsonFloat, lists as arrays. Fails on a NaN or infinite number
// anywhere in the value, with AppendJsonFloat's error
// ("unsupported value: NaN", "unsupported value: +Inf", ...); `out` then
// holds a partial value and must be discarded.
Status AppendPayloadValue(std::string& out, const PayloadValue& value);

// The payload as one compact JSON object with its members in ascending byte
// order of their keys, no white space ("{}" when empty). Errors as
// AppendPayloadValue.
Result<std::string> EncodePayload(const RequestPayload& payload);

}  // namespace zentiq
