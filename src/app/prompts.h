// The start-up dialogue's prompts: closed questions answered with one of a
// map's keys, one-line input, and the password read without echo.
//
// Thread safety: for the main task during start-up, one prompt at a time.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/console.h"
#include "app/custom_terminal.h"
#include "core/error.h"

namespace zentiq {

// The characters trimmed from both ends of an answer.
inline constexpr std::string_view SPACE = " ";

// Reads the password typed on a console. Process-wide slot, swapped by
// tests; PromptForPassword always calls through it. Default:
// console::ReadPassword.
using PasswordReader = std::function<Result<std::string>(console::Handle)>;
extern PasswordReader readPassword;

// Upper-cases UTF-8 text by the Unicode simple case mapping; invalid bytes
// become U+FFFD.
std::string ToUpperUnicode(std::string_view text);

// Prints `initialStatement` and a line feed to standard output, reads the
// password through readPassword from standard input, stores it in
// *passwordPtr and prints "\n<finalStatement>\n". The reader's error is
// returned unchanged and leaves *passwordPtr as it was.
Status PromptForPassword(std::string* passwordPtr, std::string_view initialStatement,
                         std::string_view finalStatement);

// Writes `statement` to the terminal and reads one line; the first failing
// write or read gives its error.
Result<std::string> getInputFromTerminal(CustomTerminal& terminal, std::string_view statement);

// "<statement> [Type in any of:  K1, K2]\nK1) V1\nK2) V2\n": keys in
// ascending byte order, shown upper-cased, each value in its text form.
template <typename Value>
std::string generateObjectivesQuestion(std::string_view statement,
                                       const std::map<std::string, Value>& objectivesMap) {
  std::string optionsString = "Type in any of: ";
  std::string hintString;
  for (const auto& [key, value] : objectivesMap) {  // std::map keeps byte order
    const std::string keyInUpperCase = ToUpperUnicode(key);
    optionsString += fmt::format(" {},", keyInUpperCase);
    hintString += fmt::format("\n{}) {}", keyInUpperCase, value);
  }
  while (!optionsString.empty() && optionsString.back() == ',') optionsString.pop_back();
  return fmt::format("{} {}{}\n", statement, fmt::format("[{}]", optionsString), hintString);
}

// Asks `question` until the trimmed, upper-cased answer is a key of
// `objectivesMap`, writing "Your answer is not among those provided. Try
// Again.\n" after each other answer; gives the key's value. A failing
// terminal write or read ends the loop with that error.
template <typename Value>
Result<Value> getResponseForObjectiveQuestion(CustomTerminal& terminal, std::string_view question,
                                              const std::map<std::string, Value>& objectivesMap) {
  for (;;) {
    auto line = getInputFromTerminal(terminal, question);
    if (!line) return Fail(line.error());
    std::string_view answer = *line;
    const size_t first = answer.find_first_not_of(SPACE);
    answer = first == std::string_view::npos
                 ? std::string_view()
                 : answer.substr(first, answer.find_last_not_of(SPACE) - first + 1);
    const auto chosen = objectivesMap.find(ToUpperUnicode(answer));
    if (chosen != objectivesMap.end()) return chosen->second;
    auto written = terminal.Write("Your answer is not among those provided. Try Again.\n");
    if (!written) return Fail(written.error());
  }
}

// Asks the closed question built from `statement` and `objectivesMap` and
// gives the value of the key the operator chose.
template <typename Value>
Result<Value> AskObjectivesQuestion(CustomTerminal& terminal, std::string_view statement,
                                    const std::map<std::string, Value>& objectivesMap) {
  return getResponseForObjectiveQuestion(terminal, generateObjectivesQuestion(statement, objectivesMap),
                                         objectivesMap);
}

}  // namespace zentiq
