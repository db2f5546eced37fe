// A small command-line parser: one level of commands, typed flags with
// aliases and defaults, a required-flag check, and generated help.
//
// Flag syntax: one or two dashes, a long name or an alias, then the value
// after "=" or as the next word ("--ttl 60", "-t=60"). Parsing stops at the
// first word that is not a flag, or after "--". A flag given twice keeps the
// last value. The help flag (--help, -h) is built in.
//
// Messages of parse errors:
//   flag provided but not defined: -<name>
//   invalid value "<value>" for flag -<name>: <parse error | value out of range | ...>
//   invalid boolean value "<value>" for -<name>: parse error
//   flag needs an argument: -<name>
//   bad flag syntax: <word>
//   Required flag "<name>" not set
//
// Thread safety: an App is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace zentiq::cli {

struct Flag {
  std::string name;
  std::vector<std::string> aliases;
  // Help text; one word between backquotes names the value ("The port `PORT`").
  std::string usage;
  bool takes_value = true;  // false: a boolean switch
  std::optional<std::string> default_text;  // shown in help as "(default: ...)"
  bool required = false;
  std::function<void()> apply_default;
  // Parses and stores a value; the error text completes "invalid value ...: ".
  std::function<Status(std::string_view)> set;
};

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string args_usage = "[arguments...]";
  std::vector<Flag> flags;
  // Runs after the flags are parsed and checked; its error is Run()'s.
  std::function<Status()> action;
  // When set, receives the words after the flags before the action runs.
  std::vector<std::string>* arguments = nullptr;
  // Left out of the application's help (its own help stays).
  bool hidden = false;
};

class App {
 public:
  std::string name;
  std::string usage = "A new cli application";
  std::string description;
  std::vector<Command> commands;
  std::ostream* out;  // help and usage errors
  std::ostream* err;  // unused by the parser itself; for actions that report

  App();

  // Runs the command line `args` (args[0] is the program path as invoked).
  // Succeeds when a command's action succeeded or when help was shown.
  // Fails with the parse error, the required-flag error or the action's
  // error; an unknown command word gives an ErrorCode::kExit error with
  // exit status 3 and the text "No help topic for '<word>'", which the
  // caller prints on standard error before ending the process.
  Status Run(const std::vector<std::string>& args);

  Command* FindCommand(std::string_view name);

  std::string AppHelp(std::string_view program) const;
  std::string CommandHelp(std::string_view program, const Command& command) const;
};

// Unsigned 64-bit integers: decimal, 0x hexadecimal, 0o or a leading 0
// octal, 0b binary. Errors: "parse error", "value out of range".
Result<uint64_t> ParseUnsigned(std::string_view text);

Flag StringFlag(std::string name, std::vector<std::string> aliases, std::string usage,
                std::string default_value, std::optional<std::string> default_text, std::string* target);
Flag Uint64Flag(std::string name, std::vector<std::string> aliases, std::string usage,
                uint64_t default_value, std::optional<std::string> default_text, uint64_t* target);
Flag DurationFlag(std::string name, std::vector<std::string> aliases, std::string usage,
                  Duration default_value, std::optional<std::string> default_text, Duration* target);

}  // namespace zentiq::cli
