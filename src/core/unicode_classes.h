// Unicode character classes and case mapping, from the C library's tables
// for the C.UTF-8 locale whatever the process locale is.
//
// Thread safety: pure functions; the locale is created once, on first use.
#pragma once

namespace zentiq::unicode {

// Whether `cp` shows as a visible character (letters, marks, digits,
// punctuation, symbols) or is the ASCII space. Control characters (C0, DEL,
// C1), line and paragraph separators, other spaces and unassigned code
// points are not printable. Without the C library's Unicode tables, every
// code point from U+00A0 on but the two separators counts as printable.
bool IsPrintable(char32_t cp);

// The simple upper-case mapping of `cp`; `cp` itself when it has none.
char32_t ToUpper(char32_t cp);

}  // namespace zentiq::unicode
