// Strict JSON decoding on simdjson's On-Demand API. Internal to
// zentiq_etl_transformation: public headers never include this one.
//
// Rules shared by every record decoder:
//   - Every value of the document is visited and checked, also those of
//     unknown keys, so any syntax error anywhere fails the decoding. Values
//     that are not read are only checked, never converted: a well-formed
//     number out of every machine type's range is no error there.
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

#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "etl/record/nomination.h"
#include "etl/record/rnp_time.h"

namespace zentiq::json_decode {

namespace od = simdjson::ondemand;

// Deeper nesting than this is refused instead of being walked recursively.
// It stays below simdjson's own limit (1024 levels, counted from the top of
// the document) with room for the levels of the record types above it.
inline constexpr int kMaxDepth = 1000;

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

// Finds the field of an object key among a fixed set of ASCII field names.
class KeyMatcher {
 public:
  // `names` must outlive the matcher; at most 64 names, none longer than 63.
  constexpr explicit KeyMatcher(std::span<const std::string_view> names) : names_(names) {
    for (size_t i = 0; i < names.size() && i < 64; ++i) by_length_[names[i].size() & 63] |= uint64_t{1} << i;
  }

  // Index of the name that equals `key`, -1 when none does. names[hint] is
  // tried first, for keys that come in the usual order.
  int MatchExact(std::string_view key, int hint) const;
  // Index of a name that equals `key` regardless of letter case (Unicode
  // simple folding, which for ASCII names adds only U+017F for s and U+212A
  // for k); -1 when none does.
  int MatchFolded(std::string_view key) const;

 private:
  int MatchByLength(std::string_view key) const;

  std::span<const std::string_view> names_;
  uint64_t by_length_[64] = {};  // bit i: names_[i] has that length
};

namespace detail {

// Equality of short texts without a call into the C library: every member
// key is compared at least once. Whole words are compared, the last one
// overlapping the one before.
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (x[i] != y[i]) return false;
    }
    return true;
  }
  uint64_t u, v;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&u, x + i, 8);
    std::memcpy(&v, y + i, 8);
    if (u != v) return false;
  }
  std::memcpy(&u, x + n - 8, 8);
  std::memcpy(&v, y + n - 8, 8);
  return u == v;
}

}  // namespace detail

inline int KeyMatcher::MatchExact(std::string_view key, int hint) const {
  if (static_cast<size_t>(hint) < names_.size() && detail::SameText(names_[hint], key)) return hint;
  return MatchByLength(key);
}

// Calls on_field(key, value) for each member of an object in document order,
// with the key unescaped. null calls nothing; any other non-object fails as
// a type mismatch naming `target`. Failures of on_field get the key in front
// of their path.
template <typename OnField>
Decoded ForEachField(od::value& value, std::string_view target, OnField&& on_field);

// Calls on_field(index, value) for each member whose key matches a name of
// `keys` (exactly, else regardless of letter case); members with other keys
// are checked with SkipValue and otherwise ignored. Otherwise as above.
template <typename OnField>
Decoded ForEachField(od::value& value, std::string_view target, const KeyMatcher& keys, OnField&& on_field);

// Calls on_element(index, value) for each element of an array; null calls
// nothing; any other non-array fails naming `target`.
template <typename OnElement>
Decoded ForEachElement(od::value& value, std::string_view target, OnElement&& on_element);

// Visits and checks a value of any shape without keeping it; numbers are
// checked against the JSON grammar and not converted.
Decoded SkipValue(od::value& value, int depth = 0);
// Like SkipValue, and stores the value's JSON text (without surrounding
// white space) in `raw`.
Decoded CaptureValue(od::value& value, std::string& raw);
// True (and the null consumed) when the value is null.
Decoded ConsumeIfNull(od::value& value, bool& is_null);

// Scalars; null leaves `out` unchanged.
Decoded DecodeUint64(od::value& value, uint64_t& out);
Decoded DecodeInt64(od::value& value, int64_t& out);
Decoded DecodeDouble(od::value& value, double& out);
Decoded DecodeBool(od::value& value, bool& out);
Decoded DecodeString(od::value& value, std::string& out);
// A JSON string holding an RFC 3339 time; escapes are not decoded.
Decoded DecodeTime(od::value& value, Time& out);
// Any JSON value, handed to RnpTime::UnmarshalJSON as its raw text (so null
// unsets the field).
Decoded DecodeRnpTime(od::value& value, RnpTime& out);

// The members of one Nomination object into `out` (see nomination_json.cpp);
// null leaves `out` unchanged.
Decoded DecodeNomination(od::value& value, Nomination& out);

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

namespace detail {

inline bool HasBackslash(std::string_view text) { return text.find('\\') != std::string_view::npos; }

// Walks an object's members, handing on_member the key as written (escapes
// not decoded) and the field.
template <typename OnMember>
Decoded WalkObject(od::value& value, std::string_view target, OnMember&& on_member) {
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
    if (auto error = member.error()) return SyntaxFailure(error);
    od::field& field = member.value_unsafe();  // checked just above; no copy
    // The key's closing quote is the last one before the colon in front of
    // the value; only white space lies between them (the iterator has
    // checked the colon).
    const char* key = field.key().raw();
    const char* end = field.value().raw_json_token().data();
    do --end;
    while (*end != ':');
    do --end;
    while (*end != '"');
    if (Decoded done = on_member(std::string_view(key, static_cast<size_t>(end - key)), field); !done) return done;
  }
  return {};
}

// The key with its escapes decoded (and checked), or a syntax failure.
inline Decoded Unescaped(od::field& field, std::string_view& key) {
  if (!HasBackslash(key)) return {};
  if (auto error = field.unescaped_key().get(key)) return SyntaxFailure(error);
  return {};
}

}  // namespace detail

template <typename OnField>
Decoded ForEachField(od::value& value, std::string_view target, OnField&& on_field) {
  return detail::WalkObject(value, target, [&](std::string_view key, od::field& field) -> Decoded {
    if (Decoded unescaped = detail::Unescaped(field, key); !unescaped) return unescaped;
    if (Decoded done = on_field(key, field.value()); !done) return std::unexpected(InKey(std::move(done.error()), key));
    return {};
  });
}

template <typename OnField>
Decoded ForEachField(od::value& value, std::string_view target, const KeyMatcher& keys, OnField&& on_field) {
  int hint = 0;
  return detail::WalkObject(value, target, [&](std::string_view key, od::field& field) -> Decoded {
    // A key that equals a name as written has no escapes to decode.
    int index = keys.MatchExact(key, hint);
    if (index < 0) {
      const std::string_view written = key;
      if (Decoded unescaped = detail::Unescaped(field, key); !unescaped) return unescaped;
      if (key.data() != written.data()) index = keys.MatchExact(key, hint);
      if (index < 0) index = keys.MatchFolded(key);
    }
    Decoded done;
    if (index >= 0) {
      hint = index + 1;
      done = on_field(index, field.value());
    } else {
      done = SkipValue(field.value());
    }
    if (!done) return std::unexpected(InKey(std::move(done.error()), key));
    return {};
  });
}

template <typename OnElement>
Decoded ForEachElement(od::value& value, std::string_view target, OnElement&& on_element) {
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
    if (auto error = element.error()) return SyntaxFailure(error);
    if (Decoded done = on_element(index, element.value_unsafe()); !done) {
      return std::unexpected(AtIndex(std::move(done.error()), index));
    }
    ++index;
  }
  return {};
}

}  // namespace zentiq::json_decode
