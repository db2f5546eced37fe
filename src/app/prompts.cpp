/*
 * Runs the password prompt over standard output and a replaceable reader function, while one-line
 * input goes through the terminal object that the caller passes in.
 */
#include "app/prompts.h"

#include <cstdio>

#include "core/unicode_classes.h"
#include "core/utf8.h"

namespace zentiq {

PasswordReader readPassword = console::ReadPassword;

std::string ToUpperUnicode(std::string_view text) {
  std::string upper;
  upper.reserve(text.size());
  // The loop has no step of its own: it relies on Decode moving pos past what it read.
  for (size_t pos = 0; pos < text.size();) utf8::Append(upper, unicode::ToUpper(utf8::Decode(text, pos)));
  return upper;
}

Status PromptForPassword(std::string* passwordPtr, std::string_view initialStatement,
                         std::string_view finalStatement) {
  std::fwrite(initialStatement.data(), 1, initialStatement.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed before the read blocks, so that buffered prompt text does not stay unseen while the
  // operator is expected to type.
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
