#include "etl/transformation/json_decode.h"

#include <bit>
#include <cstring>
#include <memory>

#include "core/ascii.h"
#include "core/per_thread.h"
#include "core/safe_text.h"
#include "core/utf8.h"
#include "etl/record/rfc3339.h"

namespace zentiq::json_decode {
namespace {

// The calling thread's parser and the padded copy of its current document.
struct ThreadReader {
  od::parser parser;
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  const char* end = nullptr;  // of the current document

  std::string_view Pad(std::string_view text) {
    if (capacity < text.size() + simdjson::SIMDJSON_PADDING) {
      capacity = text.size() + text.size() / 4 + simdjson::SIMDJSON_PADDING;
      buffer.reset(new char[capacity]);
    }
    std::memcpy(buffer.get(), text.data(), text.size());
    std::memset(buffer.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    end = buffer.get() + text.size();
    return {buffer.get(), text.size()};
  }
};

ThreadReader& Reader() {
  return PerThread<ThreadReader>();
}

std::string WithReplacementCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = utf8::SequenceLength(text.substr(i));
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsJsonSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The value's own text when it is a scalar (the token without trailing
// white space); for arrays and objects only the opening bracket.
std::string_view ScalarText(od::value& value) { return TrimRight(value.raw_json_token()); }

std::string_view TypeName(od::json_type type) {
  switch (type) {
    case od::json_type::array: return "array";
    case od::json_type::object: return "object";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "bool";
    case od::json_type::null: return "null";
  }
  return "value";
}

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

// The text of a number checked against the grammar: a number that ends
// where the document ends was cut off (a number never ends a document whose
// top level is an array or object), any other must be well formed.
Decoded CheckNumberText(std::string_view text) {
  if (text.data() + text.size() >= Reader().end) return SyntaxFailure(simdjson::INCOMPLETE_ARRAY_OR_OBJECT);
  if (!IsJsonNumber(text)) return Failure(fmt::format("invalid number {}", ClientText(text)));
  return {};
}

// A number that simdjson would not give as `target`: out of range or of the
// wrong kind (a fraction for an integer) when well formed, else malformed.
// Errors of the document around the number are reported as such.
std::unexpected<DecodeError> NumberFailure(simdjson::error_code code, std::string_view text,
                                           std::string_view target) {
  if (code != simdjson::NUMBER_ERROR && code != simdjson::INCORRECT_TYPE && code != simdjson::NUMBER_OUT_OF_RANGE) {
    return SyntaxFailure(code);
  }
  if (Decoded checked = CheckNumberText(text); !checked) return std::unexpected(checked.error());
  return Failure(fmt::format("cannot decode number {} into {}", ClientText(text), target));
}

// After a typed read failed (which leaves the value where it was): null is
// consumed and leaves the field alone, a value of the expected JSON type is
// malformed or out of range, any other type is a mismatch.
Decoded FailedRead(od::value& value, od::json_type expected, std::string_view target) {
  od::json_type type;
  if (auto error = value.type().get(type)) return SyntaxFailure(error);
  bool is_null = false;
  if (type == od::json_type::null) return ConsumeIfNull(value, is_null);
  if (type != expected) return TypeFailure(type, target);
  switch (type) {
    case od::json_type::number: {
      // Read again for the error code: it tells a cut-off document apart.
      double number = 0;
      simdjson::error_code code = value.get_double().get(number);
      if (code == simdjson::SUCCESS) code = simdjson::INCORRECT_TYPE;  // a fraction or out of range
      return NumberFailure(code, ScalarText(value), target);
    }
    case od::json_type::boolean: return Failure(fmt::format("invalid literal {}", ClientText(ScalarText(value))));
    default: {
      std::string_view text;
      return SyntaxFailure(value.get_string().get(text));
    }
  }
}

bool FoldEquals(std::string_view key, std::string_view name) {
  size_t k = 0;
  for (char n : name) {
    if (k >= key.size()) return false;
    const char wanted = AsciiToLower(n);
    if (static_cast<unsigned char>(key[k]) < 0x80) {
      if (AsciiToLower(key[k]) != wanted) return false;
      ++k;
    } else if (wanted == 's' && key.substr(k, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      k += 2;
    } else if (wanted == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

}  // namespace

std::unexpected<DecodeError> Failure(std::string what) {
  return std::unexpected(DecodeError{.path = {}, .what = std::move(what)});
}

std::unexpected<DecodeError> SyntaxFailure(simdjson::error_code code) {
  std::string message = simdjson::error_message(code);
  if (!message.empty() && message.back() == '.') message.pop_back();
  // "The JSON document ..." -> "the JSON document ...", but "JSON document ..." stays.
  auto upper = [&](size_t i) { return i < message.size() && message[i] >= 'A' && message[i] <= 'Z'; };
  if (upper(0) && !upper(1)) message[0] = static_cast<char>(message[0] - 'A' + 'a');
  return Failure("invalid document: " + message);
}

std::unexpected<DecodeError> TypeFailure(od::json_type type, std::string_view target) {
  return Failure(fmt::format("cannot decode {} into {}", TypeName(type), target));
}

DecodeError InKey(DecodeError error, std::string_view key) {
  std::string path(key);
  if (!error.path.empty() && error.path.front() != '[') path.push_back('.');
  error.path.insert(0, path);
  return error;
}

DecodeError AtIndex(DecodeError error, size_t index) {
  std::string path = fmt::format("[{}]", index);
  if (!error.path.empty() && error.path.front() != '[') path.push_back('.');
  error.path.insert(0, path);
  return error;
}

Error ToError(const DecodeError& error) {
  if (error.path.empty()) return Error("json: " + error.what);
  return Error(fmt::format("json: {}: {}", ClientText(error.path), error.what));
}

Decoded Start(std::string_view text, od::document& document) {
  ThreadReader& reader = Reader();
  std::string_view padded = reader.Pad(text);
  auto error = reader.parser.iterate(padded, reader.capacity).get(document);
  if (error == simdjson::UTF8_ERROR) {
    padded = reader.Pad(WithReplacementCharacters(text));
    error = reader.parser.iterate(padded, reader.capacity).get(document);
  }
  if (error) return SyntaxFailure(error);
  return {};
}

Decoded CheckEnd(od::document& document) {
  const char* rest = nullptr;
  if (document.current_location().get(rest) == simdjson::SUCCESS) {
    return Failure("invalid document: unexpected content after the top-level value");
  }
  return {};
}

Decoded RootType(od::document& document, od::json_type& type) {
  if (auto error = document.type().get(type)) return SyntaxFailure(error);
  return {};
}

Decoded ConsumeRootNull(od::document& document) {
  bool is_null = false;
  if (auto error = document.is_null().get(is_null)) return SyntaxFailure(error);
  if (!is_null) return SyntaxFailure(simdjson::INCORRECT_TYPE);
  return {};
}

int KeyMatcher::MatchByLength(std::string_view key) const {
  for (uint64_t bits = key.size() < 64 ? by_length_[key.size()] : 0; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    if (detail::SameText(names_[i], key)) return i;
  }
  return -1;
}

int KeyMatcher::MatchFolded(std::string_view key) const {
  uint64_t bits = key.size() < 64 ? by_length_[key.size()] : 0;
  // An ASCII key can only fold to a name of its own length; others may
  // carry two- or three-byte letters.
  uint64_t high_bits = 0;
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, key.data() + i, 8);
    high_bits |= word & 0x8080808080808080u;
  }
  for (; i < key.size(); ++i) high_bits |= static_cast<unsigned char>(key[i]) & 0x80u;
  if (high_bits != 0) bits = names_.size() >= 64 ? ~uint64_t{0} : (uint64_t{1} << names_.size()) - 1;
  for (; bits != 0; bits &= bits - 1) {
    const int i = std::countr_zero(bits);
    if (FoldEquals(key, names_[i])) return i;
  }
  return -1;
}

Decoded SkipValue(od::value& value, int depth) {
  if (depth >= kMaxDepth) return Failure(fmt::format("invalid document: nested deeper than {} levels", kMaxDepth));
  od::json_type type;
  if (auto error = value.type().get(type)) return SyntaxFailure(error);
  switch (type) {
    case od::json_type::object:
      return ForEachField(value, "object",
                          [&](std::string_view, od::value& member) { return SkipValue(member, depth + 1); });
    case od::json_type::array:
      return ForEachElement(value, "array",
                            [&](size_t, od::value& element) { return SkipValue(element, depth + 1); });
    case od::json_type::string: {
      std::string_view text;
      if (auto error = value.get_string().get(text)) return SyntaxFailure(error);
      return {};
    }
    case od::json_type::number: {
      // Checked against the grammar, never converted: a valid number that
      // fits no machine type (2^64, 1e400) is no fault where it is not read.
      return CheckNumberText(ScalarText(value));
    }
    case od::json_type::boolean: {
      bool flag = false;
      if (value.get_bool().get(flag)) {
        return Failure(fmt::format("invalid literal {}", ClientText(ScalarText(value))));
      }
      return {};
    }
    case od::json_type::null: {
      bool is_null = false;
      return ConsumeIfNull(value, is_null);
    }
  }
  return SyntaxFailure(simdjson::TAPE_ERROR);
}

Decoded CaptureValue(od::value& value, std::string& raw) {
  const std::string_view token = value.raw_json_token();
  od::json_type type;
  if (auto error = value.type().get(type)) return SyntaxFailure(error);
  if (Decoded skipped = SkipValue(value); !skipped) return skipped;
  if (type == od::json_type::array || type == od::json_type::object) {
    const char* end = nullptr;
    if (value.current_location().get(end) == simdjson::SUCCESS && end >= token.data()) {
      raw.assign(TrimRight(std::string_view(token.data(), static_cast<size_t>(end - token.data()))));
      return {};
    }
  }
  raw.assign(TrimRight(token));
  return {};
}

Decoded ConsumeIfNull(od::value& value, bool& is_null) {
  is_null = false;
  od::json_type type;
  if (auto error = value.type().get(type)) return SyntaxFailure(error);
  if (type != od::json_type::null) return {};
  if (value.is_null().get(is_null) || !is_null) {
    return Failure(fmt::format("invalid literal {}", ClientText(ScalarText(value))));
  }
  return {};
}

Decoded DecodeUint64(od::value& value, uint64_t& out) {
  if (value.get_uint64().get(out) == simdjson::SUCCESS) return {};
  return FailedRead(value, od::json_type::number, "uint64");
}

Decoded DecodeInt64(od::value& value, int64_t& out) {
  if (value.get_int64().get(out) == simdjson::SUCCESS) return {};
  return FailedRead(value, od::json_type::number, "int64");
}

Decoded DecodeDouble(od::value& value, double& out) {
  if (value.get_double().get(out) == simdjson::SUCCESS) return {};
  return FailedRead(value, od::json_type::number, "float64");
}

Decoded DecodeBool(od::value& value, bool& out) {
  if (value.get_bool().get(out) == simdjson::SUCCESS) return {};
  return FailedRead(value, od::json_type::boolean, "bool");
}

Decoded DecodeString(od::value& value, std::string& out) {
  // A string without escapes is taken from the document as it stands (stage
  // 1 has checked its bytes) and left for the enclosing iterator to step
  // over; only escaped strings are decoded.
  const std::string_view token = value.raw_json_token();
  if (token.empty() || token[0] != '"') return FailedRead(value, od::json_type::string, "string");
  std::string_view text = TrimRight(token);
  text = text.substr(1, text.size() - 2);
  if (!detail::HasBackslash(text)) {
    out.assign(text);
    return {};
  }
  if (auto error = value.get_string().get(text)) return SyntaxFailure(error);
  out.assign(text);
  return {};
}

Decoded DecodeTime(od::value& value, Time& out) {
  const std::string_view token = value.raw_json_token();
  if (token.empty() || token[0] != '"') return FailedRead(value, od::json_type::string, "time");
  // A string without escapes is already valid here (stage 1 checked its
  // bytes); one with escapes cannot be a time and fails to parse.
  std::string_view text = TrimRight(token);
  text = text.substr(1, text.size() - 2);
  Result<Time> parsed = ParseRfc3339(text);
  if (!parsed) return Failure(parsed.error().message());
  out = *parsed;
  return {};
}

Decoded DecodeRnpTime(od::value& value, RnpTime& out) {
  // Scalars are left for the enclosing object to step over: the parse below
  // refuses any text that is not a plain, escape-free string.
  std::string_view raw = ScalarText(value);
  std::string composite;
  if (!raw.empty() && (raw[0] == '{' || raw[0] == '[')) {
    if (Decoded captured = CaptureValue(value, composite); !captured) return captured;
    raw = composite;
  }
  if (Status status = out.UnmarshalJSON(raw); !status) return Failure(status.error().message());
  return {};
}

}  // namespace zentiq::json_decode
