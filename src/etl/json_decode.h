// Strict JSON decoding on simdjson's On-Demand API. Internal to zentiq_etl:
// public headers never include this one.
//
// Rules shared by every record decoder:
//   - Every value of the document is visited and checked, also those of
//     unknown keys, so any syntax error anywhere fails the decoding.
//   - Object keys are unescaped, matched to field names exactly and, failing
//     that, without regard to letter case; unknown keys are ignored.
//   - Keys are applied in document order, so a later duplicate key wins.
//   - null leaves a field as it is; a value of the wrong JSON type fails.
//   - A failure names where it happened: "json: rows[3].columns.flow: ...".
//
// Thread safety: each thread decodes with its own parser (thread-local), so
// decoding runs in parallel on several threads. A document stays valid until
// the same thread starts the next one; decoders do not nest documents.
#pragma once

#include <simdjson.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "etl/nomination.h"
#include "etl/rnp_time.h"

namespace zentiq::json_decode {

namespace od = simdjson::ondemand;

// Deeper nesting than this is refused instead of being walked recursively.
inline constexpr int kMaxDepth = 1024;

struct DecodeError {
  std::string path;  // filled from the inside out as the failure travels up
  std::string what;
};
using Decoded = std::expected<void, DecodeError>;

std::unexpected<DecodeError> Failure(std::string what);
std::unexpected<DecodeError> SyntaxFailure(simdjson::error_code code);
// "cannot decode <JSON type> into <target>"
std::unexpected<DecodeError> TypeFailure(od::json_type type, std::string_view target);
// Adds an object key or an array index in front of the failure's path.
DecodeError InKey(DecodeError error, std::string_view key);
DecodeError AtIndex(DecodeError error, size_t index);
// "json: <path>: <what>", or "json: <what>" at the top level.
Error ToError(const DecodeError& error);

// Starts a document on the calling thread's parser. The text is copied into
// padded storage; input that is not valid UTF-8 is read with each byte that
// does not start a well-formed sequence replaced by U+FFFD.
Decoded Start(std::string_view text, od::document& document);
// Fails when anything but white space follows the top-level value.
Decoded CheckEnd(od::document& document);
// The JSON type at the top level, or a syntax failure.
Decoded RootType(od::document& document, od::json_type& type);
// Consumes a top-level null.
Decoded ConsumeRootNull(od::document& document);

// Decodes a whole document: on_value(value) gets the top-level array or
// object; a top-level null calls nothing; a top-level scalar fails as a type
// mismatch naming `target`. Syntax errors anywhere and content after the
// top-level value fail as well.
template <typename OnValue>
Result<void> DecodeDocument(std::string_view text, std::string_view target, OnValue&& on_value);

// Index of the name that equals `key` exactly, else of one that equals it
// regardless of letter case (Unicode simple folding, which for ASCII names
// adds only U+017F for s and U+212A for k); -1 when none does. names[hint]
// is tried first, for keys that come in the usual order.
int MatchKey(std::string_view key, std::span<const std::string_view> names, int hint);

// Calls on_field(key, value) for each member of an object in document order,
// with the key unescaped. null calls nothing; any other non-object fails as
// a type mismatch naming `target`. Failures of on_field get the key in front
// of their path.
template <typename OnField>
Decoded ForEachField(od::value value, std::string_view target, OnField&& on_field);

// Calls on_element(index, value) for each element of an array; null calls
// nothing; any other non-array fails naming `target`.
template <typename OnElement>
Decoded ForEachElement(od::value value, std::string_view target, OnElement&& on_element);

// Visits and checks a value of any shape without keeping it.
Decoded SkipValue(od::value value, int depth = 0);
// Like SkipValue, and stores the value's JSON text (without surrounding
// white space) in `raw`.
Decoded CaptureValue(od::value value, std::string& raw);
// True (and the null consumed) when the value is null.
Decoded ConsumeIfNull(od::value value, bool& is_null);

// Scalars; null leaves `out` unchanged.
Decoded DecodeUint64(od::value value, uint64_t& out);
Decoded DecodeInt64(od::value value, int64_t& out);
Decoded DecodeDouble(od::value value, double& out);
Decoded DecodeBool(od::value value, bool& out);
Decoded DecodeString(od::value value, std::string& out);
// A JSON string holding an RFC 3339 time; escapes are not decoded.
Decoded DecodeTime(od::value value, Time& out);
// Any JSON value, handed to RnpTime::UnmarshalJSON as its raw text (so null
// unsets the field).
Decoded DecodeRnpTime(od::value value, RnpTime& out);

// The members of one Nomination object into `out` (see nomination_json.cpp);
// null leaves `out` unchanged.
Decoded DecodeNomination(od::value value, Nomination& out);

// ---------------------------------------------------------------------------

template <typename OnValue>
Result<void> DecodeDocument(std::string_view text, std::string_view target, OnValue&& on_value) {
  od::document document;
  auto decode = [&]() -> Decoded {
    if (Decoded started = Start(text, document); !started) return started;
    od::json_type type;
    if (Decoded typed = RootType(document, type); !typed) return typed;
    if (type == od::json_type::null) {
      if (Decoded consumed = ConsumeRootNull(document); !consumed) return consumed;
    } else if (type != od::json_type::array && type != od::json_type::object) {
      return TypeFailure(type, target);
    } else {
      od::value root;
      if (auto error = document.get_value().get(root)) return SyntaxFailure(error);
      if (Decoded done = on_value(root); !done) return done;
    }
    return CheckEnd(document);
  };
  if (Decoded done = decode(); !done) return Fail(ToError(done.error()));
  return {};
}

template <typename OnField>
Decoded ForEachField(od::value value, std::string_view target, OnField&& on_field) {
  od::json_type type;
  if (auto error = value.type().get(type)) return SyntaxFailure(error);
  if (type != od::json_type::object) {
    bool is_null = false;
    if (type == od::json_type::null) return ConsumeIfNull(value, is_null);
    return TypeFailure(type, target);
  }
  od::object object;
  if (auto error = value.get_object().get(object)) return SyntaxFailure(error);
  for (auto member : object) {
    od::field field;
    if (auto error = std::move(member).get(field)) return SyntaxFailure(error);
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return SyntaxFailure(error);
    if (Decoded done = on_field(key, field.value()); !done) {
      return std::unexpected(InKey(std::move(done.error()), key));
    }
  }
  return {};
}

template <typename OnElement>
Decoded ForEachElement(od::value value, std::string_view target, OnElement&& on_element) {
  od::json_type type;
  if (auto error = value.type().get(type)) return SyntaxFailure(error);
  if (type != od::json_type::array) {
    bool is_null = false;
    if (type == od::json_type::null) return ConsumeIfNull(value, is_null);
    return TypeFailure(type, target);
  }
  od::array array;
  if (auto error = value.get_array().get(array)) return SyntaxFailure(error);
  size_t index = 0;
  for (auto element : array) {
    od::value item;
    if (auto error = std::move(element).get(item)) return SyntaxFailure(error);
    if (Decoded done = on_element(index, item); !done) {
      return std::unexpected(AtIndex(std::move(done.error()), index));
    }
    ++index;
  }
  return {};
}

}  // namespace zentiq::json_decode
