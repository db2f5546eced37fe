#include "app/cli_parser.h"

#include <filesystem>
#include <iostream>
#include <set>

#include "app/tab_writer.h"

namespace zentiq::cli {
namespace {

// `target` must outlive the flag. `Run` never calls `apply_default` on the help flags, so it has
// to start the variable at false itself.
Flag HelpFlag(bool* target) {
  Flag flag;
  flag.name = "help";
  flag.aliases = {"h"};
  flag.usage = "show help";
  flag.takes_value = false;
  flag.default_text = "false";
  flag.apply_default = [target] { *target = false; };
  flag.set = [target](std::string_view value) -> Status {
    // Only these exact spellings count: "tRUE" or "yes" is a parse error and leaves `*target` as
    // it was. A bare -h arrives here as "true" from `ParseFlags`.
    if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" || value == "True") {
      *target = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
               value == "False") {
      *target = false;
    } else {
      return Fail("parse error");
    }
    return {};
  };
  return flag;
}

// `name` comes without dashes and is compared with case, which lets `run` use -H for the database
// host beside -h for help.
bool HasName(const Flag& flag, std::string_view name) {
  if (flag.name == name) return true;
  for (const auto& alias : flag.aliases) {
    if (alias == name) return true;
  }
  return false;
}

// `given` identifies flags by address, so it can be searched only with the same Flag objects that
// were passed to `ParseFlags`, and only while they stay in place.
struct ParsedFlags {
  size_t next = 0;  // index of the first word that is not a flag
  std::set<const Flag*> given;
};

// Parses flags from args[start] on, in the manner described in the header.
Result<ParsedFlags> ParseFlags(const std::vector<const Flag*>& flags, const std::vector<std::string>& args,
                               size_t start) {
  ParsedFlags parsed;
  size_t i = start;
  while (i < args.size()) {
    const std::string& word = args[i];
    // A lone "-", an empty word or a word without a dash ends the flags and stays in place as the
    // first argument; "--" also ends them but is skipped. One dash and two mean the same: -ttl
    // equals --ttl.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      ++dashes;
      if (word.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(word).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + word);
    // Stepping past the flag word now makes `args[i]` the candidate for its value below.
    ++i;

    std::optional<std::string_view> value;
    // Only the first "=" splits: "--queueurl=a=b" gives the name "queueurl" and the value "a=b".
    // "--dbname=" gives a value that is present but empty, which differs from no value at all.
    if (const size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const Flag* flag = nullptr;
    // The search goes on after a hit, so the last flag with a matching name wins. `Run` puts the
    // help flag last, which keeps -h and --help for help even if a command declares the same name.
    for (const Flag* candidate : flags) {
      if (HasName(*candidate, name)) flag = candidate;
    }
    if (flag == nullptr) return Failf("flag provided but not defined: -{}", name);

    if (!flag->takes_value) {
      // A flag without a value never takes the next word: "-h false" sets help and leaves "false"
      // as an argument, while "-h=false" clears it. Such a flag must accept "true", because the
      // error branch reads `*value`, which exists only when the text came after "=".
      if (auto set = flag->set(value.value_or("true")); !set) {
        return Failf("invalid boolean value {} for -{}: {}", QuoteText(*value), name, set.error().message());
      }
    } else {
      if (!value) {
        if (i >= args.size()) return Failf("flag needs an argument: -{}", name);
        // The next word is taken whatever it looks like, so "-dbname -x" stores "-x".
        value = args[i++];
      }
      // Values are stored as they are met: a repeated flag keeps its last value, and an error
      // further on leaves the earlier targets already changed.
      if (auto set = flag->set(*value); !set) {
        return Failf("invalid value {} for flag -{}: {}", QuoteText(*value), name, set.error().message());
      }
    }
    parsed.given.insert(flag);
  }
  parsed.next = i;
  return parsed;
}

std::string ProgramName(const std::vector<std::string>& args, std::string_view fallback) {
  if (args.empty() || args[0].empty()) return std::string(fallback);
  // The system's own separators: "/" here, "\\" and "/" on Windows.
  return std::filesystem::path(args[0]).filename().string();
}

// "--name PLACEHOLDER, -n PLACEHOLDER\tusage text (default: value)"
std::string FlagLine(const Flag& flag) {
  std::string usage = flag.usage;
  std::string placeholder;
  // The part of the usage text between backquotes names the value: "The hostname `DB_HOST_NAME` of
  // ..." yields the placeholder DB_HOST_NAME and loses its quotes. Without a closing quote the
  // text stays as it is.
  if (const size_t open = usage.find('`'); open != std::string::npos) {
    if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
      placeholder = usage.substr(open + 1, close - open - 1);
      usage = usage.substr(0, open) + placeholder + usage.substr(close + 1);
    }
  }
  std::string names;
  std::vector<std::string> all = {flag.name};
  all.insert(all.end(), flag.aliases.begin(), flag.aliases.end());
  for (const std::string& name : all) {
    if (!names.empty()) names += ", ";
    // Names of one letter get one dash, longer ones two, and each repeats the placeholder: "ttl"
    // with the alias "t" becomes "--ttl TTL, -t TTL".
    names += (name.size() > 1 ? "--" : "-") + name;
    if (!placeholder.empty()) names += " " + placeholder;
  }
  std::string line = names + "\t" + usage;
  if (flag.default_text) line += " (default: " + *flag.default_text + ")";
  return line;
}

std::string JoinNames(const Command& command) {
  std::string names = command.name;
  for (const auto& alias : command.aliases) names += ", " + alias;
  return names;
}

// Serves both an unknown topic after "help" and an unknown command, so the two fail with the same
// text and number.
Error NoHelpTopic(std::string_view word) {
  return Error(ErrorCode::kExit, fmt::format("No help topic for '{}'", word), 3);
}

}  // namespace

// The streams are borrowed, not owned, and can be pointed elsewhere before `Run`; `out` must not
// be null, since `Run` writes through it.
App::App() : out(&std::cout), err(&std::cerr) {}

// Names and aliases are tried in list order and the first match wins. The pointer leads into
// `commands`, so adding or removing commands makes it invalid.
Command* App::FindCommand(std::string_view name) {
  for (Command& command : commands) {
    if (command.name == name) return &command;
    for (const auto& alias : command.aliases) {
      if (alias == name) return &command;
    }
  }
  return nullptr;
}

std::string App::AppHelp(std::string_view program) const {
  std::string text = fmt::format("NAME:\n   {} - {}\n\n", name, usage);
  text += fmt::format("USAGE:\n   {} [global options] command [command options] [arguments...]\n\n", program);
  if (!description.empty()) text += fmt::format("DESCRIPTION:\n   {}\n\n", description);
  text += "COMMANDS:\n";
  for (const Command& command : commands) {
    if (!command.hidden) text += fmt::format("   {}\t{}\n", JoinNames(command), command.usage);
  }
  text += "   help, h\tShows a list of commands or help for one command\n";
  bool help = false;
  text += fmt::format("\nGLOBAL OPTIONS:\n   {}\n", FlagLine(HelpFlag(&help)));
  return AlignColumns(text);
}

std::string App::CommandHelp(std::string_view program, const Command& command) const {
  std::string text = fmt::format("NAME:\n   {} {} - {}\n\n", program, command.name, command.usage);
  text += fmt::format("USAGE:\n   {} {} [command options] {}\n\n", program, command.name, command.args_usage);
  text += "OPTIONS:\n";
  for (const Flag& flag : command.flags) text += "   " + FlagLine(flag) + "\n";
  bool help = false;
  text += "   " + FlagLine(HelpFlag(&help)) + "\n";
  return AlignColumns(text);
}

Status App::Run(const std::vector<std::string>& args) {
  const std::string program = ProgramName(args, name);

  bool help = false;
  const Flag global_help = HelpFlag(&help);
  // Only help is known at this stage, so a command's own flag must follow the command name: "app
  // --ttl 5 run" fails as not defined. Parsing starts at 1 because `args[0]` is the program.
  auto global = ParseFlags({&global_help}, args, 1);
  if (!global) {
    *out << "Incorrect Usage. " << global.error().message() << "\n\n" << AppHelp(program);
    return Fail(global.error());
  }
  size_t next = global->next;
  // Giving no command counts as asking for help and succeeds. Empty `args` end here too, as `next`
  // is then 1 and the size 0.
  if (help || next >= args.size()) {
    *out << AppHelp(program);
    return {};
  }

  const std::string& word = args[next];
  // Tested before the command list, so a command registered as "help" or "h" could not be reached.
  if (word == "help" || word == "h") {
    if (next + 1 >= args.size()) {
      *out << AppHelp(program);
      return {};
    }
    const std::string& topic = args[next + 1];
    // "help help" has no entry in `commands`; this temporary one, without flags of its own, lets
    // `CommandHelp` describe it.
    const Command help_command{.name = "help",
                               .aliases = {"h"},
                               .usage = "Shows a list of commands or help for one command",
                               .args_usage = "[command]"};
    const Command* command = topic == "help" || topic == "h" ? &help_command : FindCommand(topic);
    if (command == nullptr) return Fail(NoHelpTopic(topic));
    *out << CommandHelp(program, *command);
    return {};
  }
  Command* command = FindCommand(word);
  if (command == nullptr) return Fail(NoHelpTopic(word));

  std::vector<const Flag*> flags;
  for (Flag& flag : command->flags) {
    // Defaults go in before parsing so that given values overwrite them, and so that a second
    // `Run` does not inherit values from the first.
    flag.apply_default();
    flags.push_back(&flag);
  }
  const Flag command_help = HelpFlag(&help);
  flags.push_back(&command_help);

  auto parsed = ParseFlags(flags, args, next + 1);
  if (!parsed) {
    *out << "Incorrect Usage: " << parsed.error().message() << "\n\n" << CommandHelp(program, *command);
    return Fail(parsed.error());
  }
  // Help is answered before the check for required flags, so "run -h" works without --dbname. A
  // syntax error in the flags still comes first.
  if (help) {
    *out << CommandHelp(program, *command);
    return {};
  }
  for (const Flag& flag : command->flags) {
    // What counts is that the flag was given, not what it holds: "--dbname=" satisfies the check.
    if (flag.required && !parsed->given.contains(&flag)) {
      *out << CommandHelp(program, *command);
      return Failf("Required flag \"{}\" not set", flag.name);
    }
  }
  // For the words app, run, -t, 5, x parsing starts at 2 and stops at 4, so the arguments are just
  // "x". The assignment replaces what an earlier run left there.
  if (command->arguments != nullptr) command->arguments->assign(args.begin() + parsed->next, args.end());
  return command->action ? command->action() : Status{};
}

// The prefix picks the base and the rest must be digits of it: "0x1F" is 31, "0b101" is 5, "010"
// is 8 and "09" is an error. Signs, spaces and separators are refused, so no negative number gets
// through.
Result<uint64_t> ParseUnsigned(std::string_view text) {
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    // Setting bit 0x20 turns an upper-case ASCII letter into lower case, so "0X" works like "0x".
    const char prefix = static_cast<char>(text[1] | 0x20);
    // The length test demands a digit after the prefix. A bare "0x" falls to the octal branch,
    // where "x" is no octal digit and fails.
    if (text.size() >= 3 && prefix == 'b') {
      base = 2, text.remove_prefix(2);
    } else if (text.size() >= 3 && prefix == 'o') {
      base = 8, text.remove_prefix(2);
    } else if (text.size() >= 3 && prefix == 'x') {
      base = 16, text.remove_prefix(2);
    } else {
      base = 8, text.remove_prefix(1);
    }
  }
  if (text.empty()) return Fail("parse error");
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters count from 10 for "a" to 35 for "z"; the comparison with `base` below throws out
      // those the base does not have.
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return Fail("parse error");
    }
    if (digit >= base) return Fail("parse error");
    // Tests before multiplying, as unsigned arithmetic would wrap silently. At 1844674407370955161
    // in base 10, a next digit of 5 gives exactly the 64-bit maximum and passes, while 6 lowers
    // the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / base) return Fail("value out of range");
    value = value * base + digit;
  }
  return value;
}

// Any text is accepted, the empty one included. The closures own a copy of the default but only
// point to `target`, which must outlive every copy of the flag.
Flag StringFlag(std::string name, std::vector<std::string> aliases, std::string usage,
                std::string default_value, std::optional<std::string> default_text, std::string* target) {
  Flag flag{.name = std::move(name), .aliases = std::move(aliases), .usage = std::move(usage)};
  flag.default_text = std::move(default_text);
  flag.apply_default = [target, default_value] { *target = default_value; };
  flag.set = [target](std::string_view value) -> Status {
    *target = std::string(value);
    return {};
  };
  return flag;
}

Flag Uint64Flag(std::string name, std::vector<std::string> aliases, std::string usage, uint64_t default_value,
                std::optional<std::string> default_text, uint64_t* target) {
  Flag flag{.name = std::move(name), .aliases = std::move(aliases), .usage = std::move(usage)};
  flag.default_text = std::move(default_text);
  flag.apply_default = [target, default_value] { *target = default_value; };
  flag.set = [target](std::string_view value) -> Status {
    auto parsed = ParseUnsigned(value);
    // The parser's own message is passed on, so the user can tell a malformed number from one out
    // of range; `*target` keeps its value.
    if (!parsed) return Fail(parsed.error());
    *target = *parsed;
    return {};
  };
  return flag;
}

Flag DurationFlag(std::string name, std::vector<std::string> aliases, std::string usage,
                  Duration default_value, std::optional<std::string> default_text, Duration* target) {
  Flag flag{.name = std::move(name), .aliases = std::move(aliases), .usage = std::move(usage)};
  flag.default_text = std::move(default_text);
  flag.apply_default = [target, default_value] { *target = default_value; };
  flag.set = [target](std::string_view value) -> Status {
    auto parsed = ParseDuration(value);
    // Every failure of `ParseDuration` is reported with this one text, whatever its cause.
    if (!parsed) return Fail("parse error");
    *target = *parsed;
    return {};
  };
  return flag;
}

}  // namespace zentiq::cli
