#include "app/prompts.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>

#include "core/utf8.h"

namespace zentiq {

PasswordReader readPassword = console::ReadPassword;

std::string ToUpperUnicode(std::string_view text) {
  // The C.UTF-8 locale carries the full Unicode case tables, whatever the
  // process locale is.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string upper;
  upper.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char32_t cp = utf8::Decode(text, pos);
    char32_t mapped = cp;
    if (cp < 0x80) {
      if (cp >= 'a' && cp <= 'z') mapped = cp - 'a' + 'A';
    } else if (unicode != static_cast<locale_t>(nullptr)) {
      mapped = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), unicode));
    }
    utf8::Append(upper, mapped);
  }
  return upper;
}

Status PromptForPassword(std::string* passwordPtr, std::string_view initialStatement,
                         std::string_view finalStatement) {
  std::fwrite(initialStatement.data(), 1, initialStatement.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  auto password = readPassword(console::kStandardInput);
  if (!password) return Fail(password.error());
  *passwordPtr = std::move(*password);
  std::fputc('\n', stdout);
  std::fwrite(finalStatement.data(), 1, finalStatement.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return {};
}

Result<std::string> getInputFromTerminal(CustomTerminal& terminal, std::string_view statement) {
  auto written = terminal.Write(statement);
  if (!written) return Fail(written.error());
  return terminal.ReadLine();
}

}  // namespace zentiq
