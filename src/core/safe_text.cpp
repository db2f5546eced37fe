/*
 * Escapes text one code point or stray byte at a time through a single helper, which appends to a
 * string and moves the caller's position forward. EscapeText lets it write straight into the
 * result. ClientText collects each escape in a scratch string first, so that it can measure the
 * escape before accepting it.
 */
#include "core/safe_text.h"

#include <fmt/format.h>

#include "core/unicode_classes.h"
#include "core/utf8.h"

namespace zentiq {
namespace {

// Appends the escaped form of the code point or stray byte at `pos` to
// `out` and advances `pos` past it.
void AppendEscaped(std::string& out, std::string_view text, size_t& pos) {
  const size_t length = utf8::SequenceLength(text.substr(pos));
  if (length == 0) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
    ++pos;
    return;
  }
  // Taken before Decode moves pos, because the printable branch copies these original bytes.
  const std::string_view raw = text.substr(pos, length);
  const char32_t cp = utf8::Decode(text, pos);
  switch (cp) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  } else if (unicode::IsPrintable(cp)) {
    out += raw;
  } else if (cp < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
  }
}

}  // namespace

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) AppendEscaped(out, text, pos);
  return out;
}

std::string ClientText(std::string_view text, size_t limit) {
  std::string out;
  // The extra 24 bytes hold the cut marker with a length of up to 12 digits.
  out.reserve(std::min(text.size(), limit) + 24);
  std::string piece;
  for (size_t pos = 0; pos < text.size();) {
    piece.clear();
    AppendEscaped(piece, text, pos);
    // With limit 5, abc and two newlines keep abc\n (5 bytes); the second escape would make 7, so
    // the marker follows.
    if (out.size() + piece.size() > limit) {
      return out + fmt::format("... ({} bytes)", text.size());
    }
    out += piece;
  }
  return out;
}

}  // namespace zentiq
