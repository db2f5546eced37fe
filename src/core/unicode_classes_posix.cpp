// Unicode classes on POSIX systems: the C.UTF-8 locale's tables.
#include "core/unicode_classes.h"

#include <locale.h>
#include <wctype.h>

namespace zentiq::unicode {
namespace {

// The C.UTF-8 locale carries the full Unicode tables; null when missing.
locale_t UnicodeLocale() {
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return unicode;
}

}  // namespace

bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp != 0x7F;
  if (const locale_t unicode = UnicodeLocale(); unicode != static_cast<locale_t>(nullptr)) {
    return iswgraph_l(static_cast<wint_t>(cp), unicode) != 0;
  }
  return cp >= 0xA0 && cp != 0x2028 && cp != 0x2029 && cp <= 0x10FFFF;
}

char32_t ToUpper(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 'a' + 'A' : cp;
  if (const locale_t unicode = UnicodeLocale(); unicode != static_cast<locale_t>(nullptr)) {
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), unicode));
  }
  return cp;
}

}  // namespace zentiq::unicode
