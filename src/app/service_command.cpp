/*
 * Turns the words after `service` into a call of one of the caller's actions, and builds the texts
 * a Windows service needs: a quoted command line and a SID. The text functions keep no state; the
 * command shares one word list between its argument slot and its action.
 */
#include "app/service_command.h"

#include <openssl/sha.h>

#include <cstdint>
#include <memory>

namespace zentiq {

std::function<int(const std::vector<std::string>& args)> runProgram;

cli::Command ServiceCommand(ServiceActions actions) {
  auto words = std::make_shared<std::vector<std::string>>();
  cli::Command command{
      .name = "service",
      .usage = "Install or remove Zentiq as a Windows service that runs unattended (service install [run flags], "
               "service remove)",
      .args_usage = "install [run flags] | remove",
      .hidden = true,
  };
  // A raw pointer to the list that the action co-owns, so it stays valid as long as the action or
  // a copy of it lives.
  command.arguments = words.get();
  command.action = [words, actions = std::move(actions)]() -> Status {
    const std::vector<std::string>& w = *words;
    // On an empty list begin() + 1 would be out of range.
    const std::vector<std::string> rest(w.empty() ? w.end() : w.begin() + 1, w.end());
    if (!w.empty() && w.front() == "install") return actions.install(rest);
    if (!w.empty() && w.front() == "run") return actions.run(rest);
    if (w.size() == 1 && w.front() == "remove") return actions.remove();
    return Fail("usage: service install [run flags] | service remove");
  };
  return command;
}

std::string QuoteWindowsArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : argument) {
    // Held back until the next character shows whether the run must double: `\"` comes out as
    // three backslashes and the quote.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal but before a quote, where each one is doubled.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // A trailing run now stands before the closing quote and could escape it if left single: `a b\`
  // becomes `"a b\\"`.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string WindowsCommandLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += QuoteWindowsArgument(argument);
  }
  return line;
}

std::string ServiceSid(std::string_view name) {
  std::string utf16;
  for (const char c : name) {
    utf16 += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    utf16 += '\0';
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(), digest);
  std::string sid = "S-1-5-80";
  for (size_t i = 0; i < SHA_DIGEST_LENGTH; i += 4) {
    // Little-endian: the bytes 01 02 00 00 give 1 + 2 * 256 = 513.
    const uint32_t part = uint32_t(digest[i]) | uint32_t(digest[i + 1]) << 8 | uint32_t(digest[i + 2]) << 16 |
                          uint32_t(digest[i + 3]) << 24;
    sid += '-' + std::to_string(part);
  }
  return sid;
}

}  // namespace zentiq
