// Unicode classes on Windows: the system's character type tables, which
// cover the Basic Multilingual Plane (a wchar_t is one UTF-16 unit); in the
// other planes the noncharacters (U+nFFFE, U+nFFFF) and the planes that hold
// no character at all (4 to 13) do not print, the rest does.
#include "core/unicode_classes.h"

#include <windows.h>

namespace zentiq::unicode {

bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  if (cp > 0xFFFF) return cp <= 0x10FFFF && (cp & 0xFFFE) != 0xFFFE && (cp < 0x40000 || cp >= 0xE0000);
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // a lone surrogate
  const wchar_t unit = static_cast<wchar_t>(cp);
  WORD type = 0;
  if (!GetStringTypeW(CT_CTYPE1, &unit, 1, &type)) return cp >= 0xA0 && cp != 0x2028 && cp != 0x2029;
  // Printable and not a blank, as iswgraph says.
  return (type & C1_DEFINED) != 0 && (type & (C1_CNTRL | C1_SPACE | C1_BLANK)) == 0;
}

char32_t ToUpper(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp;
  if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  const wchar_t unit = static_cast<wchar_t>(cp);
  wchar_t upper = unit;
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &unit, 1, &upper, 1, nullptr, nullptr, 0) != 1) return cp;
  return static_cast<char32_t>(upper);
}

}  // namespace zentiq::unicode
