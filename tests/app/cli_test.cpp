/*
 * Arguments go through cli.App.Run, and the tests compare the filled Config, the text written to
 * App.out and the returned status. The parsing and help tests use a Harness whose run action only
 * records that it ran, which tells a command that was reached from one stopped by a usage error.
 * The tests of value limits keep the real action, because those refusals come from it after
 * parsing has succeeded. They also set a wait group to 1 beforehand and expect the same count
 * after the failed run. Expected help texts are read from fixture files and compared in full.
 */
#include "app/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_platform.h"

namespace zentiq {
namespace {

// Binary mode keeps line endings as stored, since the help texts are compared byte for byte. A
// file that cannot be opened gives an empty string, so it shows up as a mismatch in the comparison
// and not as an error here.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(ZENTIQ_FIXTURES_DIR) + "/app/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real application with its run action replaced by one that records
// that it ran, so that parsing can be checked without a console.
struct Harness {
  WaitGroup wait_group;
  // Members are initialised in declaration order, so wait_group must stay above cli, whose
  // initialiser uses it.
  Cli cli = GenerateCliApp("0.0.1-alpha.3", "", "Zentiq", wait_group);
  std::ostringstream out;
  bool action_ran = false;

  // Both the output pointer and the lambda refer to this very object. A copied or moved Harness
  // would still write to the old one, so each test keeps its Harness as a local variable in place.
  Harness() {
    cli.App.out = &out;
    cli.App.FindCommand("run")->action = [this]() -> Status {
      action_ran = true;
      return {};
    };
  }
  // Puts a program path in front, as in argv, so the test rows list only the words after it. The
  // vector is taken by value, so the caller's row stays unchanged for later messages.
  Status Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/zentiq");
    return cli.App.Run(args);
  }
};

TEST(Cli, DefaultsFillEveryFieldButThePassword) {
  Harness h;
  ASSERT_TRUE(h.Run({"run", "--dbname", "nominations"}).has_value());
  ASSERT_TRUE(h.action_ran);
  const Config& c = *h.cli.Config;
  // The time to live is in seconds: 129600 = 36 × 3600, or 36 hours.
  EXPECT_EQ(c.MessageTTL, 129600u);
  EXPECT_EQ(c.DbHost, "localhost");
  EXPECT_EQ(c.DbUser, "postgres");
  EXPECT_EQ(c.DbName, "nominations");
  EXPECT_EQ(c.DbPort, 5432u);
  EXPECT_EQ(c.ServerPort, 8080u);
  EXPECT_EQ(c.ServerInterval, 100 * kMillisecond);
  EXPECT_EQ(c.ServerThreads, 0u);
  EXPECT_EQ(c.DaysInPast, 1u);
  EXPECT_EQ(c.DaysInFuture, 1u);
  EXPECT_EQ(c.DbPassword, "");
  EXPECT_EQ(c.ProductName, "Zentiq");
  EXPECT_EQ(c.Version, "0.0.1-alpha.3");
  EXPECT_EQ(h.out.str(), "");
}

TEST(Cli, FlagValuesAliasesAndSyntax) {
  struct Case {
    std::vector<std::string> args;
    // A predicate lets a row check just the fields that its arguments touch, instead of spelling
    // out a whole Config.
    std::function<bool(const Config&)> holds;
    const char* what;
  };
  // Numbers follow their prefix: 05432 is octal, 5×512 + 4×64 + 3×8 + 2 = 2842, and 0x1538 is 4096
  // + 5×256 + 3×16 + 8 = 5432. In the rows where flags end early, the expected 5432 is the default
  // port, which proves that the later "-P 1" was not applied. The row "-N -P" shows that a flag
  // needing a value takes the next word whatever it looks like.
  const Case cases[] = {
      {{"run", "-N", "db"}, [](const Config& c) { return c.DbName == "db"; }, "alias N"},
      {{"run", "-N="}, [](const Config& c) { return c.DbName.empty(); }, "empty dbname passes"},
      {{"run", "-N", "x", "--dbport", "05432"}, [](const Config& c) { return c.DbPort == 2842; }, "octal"},
      {{"run", "-N", "x", "-P=0x1538"}, [](const Config& c) { return c.DbPort == 5432; }, "hex"},
      {{"run", "-N", "x", "-P", "0o17"}, [](const Config& c) { return c.DbPort == 15; }, "0o octal"},
      {{"run", "-N", "x", "-P", "0B101"}, [](const Config& c) { return c.DbPort == 5; }, "binary"},
      {{"run", "-N", "x", "-t", "18446744073709551615"},
       [](const Config& c) { return c.MessageTTL == UINT64_MAX; }, "largest unsigned"},
      {{"run", "-N", "x", "-i", "2s"}, [](const Config& c) { return c.ServerInterval == 2 * kSecond; }, "duration"},
      {{"run", "-N", "x", "--serverinterval=1m30s"},
       [](const Config& c) { return c.ServerInterval == 90 * kSecond; }, "duration with ="},
      {{"run", "-N", "x", "-i", "0"}, [](const Config& c) { return c.ServerInterval.count() == 0; }, "zero"},
      {{"run", "-N", "a", "--dbname", "b", "-N", "c"}, [](const Config& c) { return c.DbName == "c"; },
       "last value wins"},
      {{"run", "-N", "x", "-H", "db.local", "-U", "etl", "-s", "9000", "-a", "3", "-b", "7"},
       [](const Config& c) {
         return c.DbHost == "db.local" && c.DbUser == "etl" && c.ServerPort == 9000 && c.DaysInPast == 3 &&
                c.DaysInFuture == 7;
       },
       "every alias"},
      {{"run", "-N", "-P"}, [](const Config& c) { return c.DbName == "-P"; }, "a value may start with a dash"},
      {{"run", "-N", "x", "--", "-P", "1"}, [](const Config& c) { return c.DbPort == 5432; }, "-- ends flags"},
      {{"run", "-N", "x", "extra", "-P", "1"}, [](const Config& c) { return c.DbPort == 5432; },
       "positional word ends flags"},
      {{"run", "-N", "x", "-h=false"}, [](const Config& c) { return c.DbName == "x"; }, "help switched off"},
  };
  // A fresh Harness for each row keeps values set by one command line from leaking into the next.
  for (const Case& c : cases) {
    Harness h;
    auto status = h.Run(c.args);
    ASSERT_TRUE(status.has_value()) << c.what << ": " << status.error().message();
    EXPECT_TRUE(h.action_ran) << c.what;
    EXPECT_TRUE(c.holds(*h.cli.Config)) << c.what;
  }
}

// A parse failure must be reported twice, in the returned error and on the output in front of the
// command's help, and must stop before the action.
TEST(Cli, UsageErrorsShowTheCommandHelpAndFail) {
  const std::string run_help = ReadFixture("run_help.txt");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"run", "-n", "x"}, "flag provided but not defined: -n"},
      {{"run", "-N", "x", "--dbport", "x"}, "invalid value \"x\" for flag -dbport: parse error"},
      {{"run", "-N", "x", "-P", "08"}, "invalid value \"08\" for flag -P: parse error"},
      {{"run", "-N", "x", "-P", "-1"}, "invalid value \"-1\" for flag -P: parse error"},
      {{"run", "-N", "x", "-P", "0x"}, "invalid value \"0x\" for flag -P: parse error"},
      {{"run", "-N", "x", "-P", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -P: value out of range"},
      {{"run", "-N", "x", "-i", "2"}, "invalid value \"2\" for flag -i: parse error"},
      {{"run", "-N", "x", "-i", "2 s"}, "invalid value \"2 s\" for flag -i: parse error"},
      {{"run", "-N", "x", "-P"}, "flag needs an argument: -P"},
      {{"run", "-N", "x", "---P", "1"}, "bad flag syntax: ---P"},
      {{"run", "-=x"}, "bad flag syntax: -=x"},
      {{"run", "-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error"},
      // Values are quoted so that no control character or stray byte reaches the terminal.
      {{"run", "-N", "x", "-P", "\a"}, "invalid value \"\\a\" for flag -P: parse error"},
      {{"run", "-N", "x", "-i", "\x1b]0;title\x07"}, "invalid value \"\\x1b]0;title\\a\" for flag -i: parse error"},
      {{"run", "-N", "x", "-P", "\x01\xff"}, "invalid value \"\\x01\\xff\" for flag -P: parse error"},
      {{"run", "-N", "x", "-a", "\xC2\x9B" "2J"}, "invalid value \"\\u009b2J\" for flag -a: parse error"},
      {{"run", "-h=\r"}, "invalid boolean value \"\\r\" for -h: parse error"},
  };
  for (const Case& c : cases) {
    Harness h;
    auto status = h.Run(c.args);
    ASSERT_FALSE(status.has_value()) << c.message;
    EXPECT_EQ(status.error().message(), c.message);
    EXPECT_EQ(h.out.str(), std::string("Incorrect Usage: ") + c.message + "\n\n" + run_help);
    EXPECT_FALSE(h.action_ran);
  }
}

TEST(Cli, RequiredFlagShowsTheCommandHelpThenFails) {
  const std::string run_help = ReadFixture("run_help.txt");
  // The first element spells out its type so that the element type of the braced list can be
  // deduced for the others. In the last row the word "extra" ends the flags, so the --dbname after
  // it is not read and still counts as missing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"run"}, {"run", "-P", "1"}, {"run", "extra", "--dbname", "x"}}) {
    Harness h;
    auto status = h.Run(args);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "Required flag \"dbname\" not set");
    // Unlike a usage error, a missing required flag prints the help alone; the reason is only in
    // the returned error.
    EXPECT_EQ(h.out.str(), run_help);
    EXPECT_FALSE(h.action_ran);
  }
}

TEST(Cli, HelpAndCommandWords) {
  const std::string app_help = ReadFixture("app_help.txt");
  const std::string run_help = ReadFixture("run_help.txt");
  struct Case {
    std::vector<std::string> args;
    std::string output;
    // 3 marks an error that carries an exit status. 1 marks an ordinary error, for which only the
    // absence of ErrorCode::kExit is checked.
    int exit_status;  // -1: success
    const char* message;
  };
  // Flags before the command word belong to the application. So "--help run" shows the
  // application's help and not that of run, and --dbname is unknown in that place. The
  // application's usage line has a full stop after "Incorrect Usage" where the command's has a
  // colon.
  const Case cases[] = {
      {{}, app_help, -1, ""},
      {{"-h"}, app_help, -1, ""},
      {{"--help", "run"}, app_help, -1, ""},
      {{"help"}, app_help, -1, ""},
      {{"h"}, app_help, -1, ""},
      {{"run", "--help"}, run_help, -1, ""},
      {{"run", "-h"}, run_help, -1, ""},
      {{"help", "run"}, run_help, -1, ""},
      {{"frobnicate"}, "", 3, "No help topic for 'frobnicate'"},
      {{"help", "frobnicate"}, "", 3, "No help topic for 'frobnicate'"},
      {{"--dbname", "x", "run"}, "Incorrect Usage. flag provided but not defined: -dbname\n\n" + app_help, 1,
       "flag provided but not defined: -dbname"},
  };
  for (const Case& c : cases) {
    Harness h;
    auto status = h.Run(c.args);
    EXPECT_EQ(h.out.str(), c.output);
    EXPECT_FALSE(h.action_ran);
    if (c.exit_status == -1) {
      EXPECT_TRUE(status.has_value());
      continue;
    }
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.message);
    // exit_status() is read only once the kExit code has been confirmed.
    EXPECT_EQ(status.error().Is(ErrorCode::kExit), c.exit_status == 3);
    if (c.exit_status == 3) {
      EXPECT_EQ(status.error().exit_status(), 3);
    }
  }
}

// The parser itself takes any unsigned 64-bit value, as the "largest unsigned" row above shows
// with the action replaced, so this limit has to be tested with the real action.
TEST(Cli, RunActionRefusesATimeToLiveThatCannotDriveTheCleanup) {
  // 9223372036 seconds is the last whole second below 2⁶³ nanoseconds, so 9223372037 is the first
  // value refused at the upper end, and 0 is the one below the lower end.
  for (const char* ttl : {"0", "9223372037", "18446744073709551615"}) {
    WaitGroup wait_group;
    wait_group.Add(1);
    Cli cli = GenerateCliApp("0.0.1-alpha.3", "", "Zentiq", wait_group);
    auto status = cli.App.Run({"zentiq", "run", "-N", "x", "--ttl", ttl});
    ASSERT_FALSE(status.has_value()) << ttl;
    EXPECT_EQ(status.error().message(),
              fmt::format("invalid value {} for flag -ttl: the time to live must be between 1 and "
                          "9223372036 seconds",
                          ttl));
    // A refused run must leave the wait group's count as it found it.
    EXPECT_EQ(wait_group.Count(), 1);
  }
}

TEST(Cli, RunActionRefusesMoreThan64ServerThreads) {
  WaitGroup wait_group;
  wait_group.Add(1);
  Cli cli = GenerateCliApp("0.0.1-alpha.3", "", "Zentiq", wait_group);
  // 65 is the first value over the limit.
  auto status = cli.App.Run({"zentiq", "run", "-N", "x", "--serverthreads", "65"});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "invalid value 65 for flag -serverthreads: at most 64 threads; 0 means one per core");
  EXPECT_EQ(wait_group.Count(), 1);
}

// Days from today's local date back to 0001-01-01 and on to 9999-12-31,
// counted with <chrono>.
std::pair<uint64_t, uint64_t> DaysToTheCalendarsEnds(std::string* today_text) {
  using namespace std::chrono;
  const std::time_t now = std::time(nullptr);
  const std::tm local = testing::LocalCalendar(now);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
  const year_month_day today{year(local.tm_year + 1900), month(static_cast<unsigned>(local.tm_mon + 1)),
                             day(static_cast<unsigned>(local.tm_mday))};
  *today_text = fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  // Subtracting sys_days gives whole days: for 9999-12-30 the second number would be 1, for
  // 0001-01-03 the first would be 2. Neither is negative while today lies within those years.
  return {static_cast<uint64_t>((sys_days(today) - sys_days(year(1) / 1 / 1)).count()),
          static_cast<uint64_t>((sys_days(year(9999) / 12 / 31) - sys_days(today)).count())};
}

TEST(Cli, RunActionRefusesADayWindowOutsideTheYearsOneTo9999) {
  std::string today;
  const auto [to_first, to_last] = DaysToTheCalendarsEnds(&today);
  // Builds the expected text. The number appears in decimal and the flag by its long name, even
  // when the command line used hexadecimal or a one-letter alias.
  const auto refusal = [&](uint64_t days, const char* flag, uint64_t most) {
    return fmt::format("invalid value {} for flag -{}: the window of days from {} must stay within the years 1 to "
                       "9999: at most {}",
                       days, flag, today, most);
  };
  struct Case {
    std::string flag;
    std::string days;
    std::string refusal;  // empty: accepted, and on to the console set-up
  };
  // Each end is tested from both sides: the exact distance is accepted and one day more is
  // refused. 0x8000000000000000 is 2⁶³, which would turn negative if converted to a signed 64-bit
  // number, so it must be caught as a huge count before any such conversion.
  const Case cases[] = {
      {"daysinpast", "5000000", refusal(5'000'000, "daysinpast", to_first)},
      {"daysinpast", std::to_string(to_first + 1), refusal(to_first + 1, "daysinpast", to_first)},
      {"daysinfuture", std::to_string(to_last + 1), refusal(to_last + 1, "daysinfuture", to_last)},
      {"daysinfuture", "18446744073709551615", refusal(UINT64_MAX, "daysinfuture", to_last)},
      {"a", "0x8000000000000000", refusal(0x8000000000000000u, "daysinpast", to_first)},
      // The ends of the calendar themselves go on to the console set-up.
      {"daysinpast", std::to_string(to_first), ""},
      {"b", std::to_string(to_last), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.days);
    WaitGroup wait_group;
    wait_group.Add(1);
    Cli cli = GenerateCliApp("0.0.1-alpha.3", "", "Zentiq", wait_group);
    // One-letter aliases get a single dash, long names two.
    const std::string flag = (c.flag.size() == 1 ? "-" : "--") + c.flag;
    // Accepted values go on to the console set-up, which must fail here.
    const int saved_stdin = ::dup(STDIN_FILENO);
#ifdef _WIN32
    const int no_console = ::open("NUL", O_RDONLY);
#else
    const int no_console = ::open("/dev/null", O_RDONLY);
#endif
    ::dup2(no_console, STDIN_FILENO);
    auto status = cli.App.Run({"zentiq", "run", "-N", "x", flag, c.days});
    ::dup2(saved_stdin, STDIN_FILENO);
    ::close(saved_stdin);
    ::close(no_console);
    ASSERT_FALSE(status.has_value());
    if (!c.refusal.empty()) {
      EXPECT_EQ(status.error().message(), c.refusal);
    } else {
      // Only the start of the message is compared, as the rest may depend on the system.
      EXPECT_TRUE(status.error().message().starts_with("error setting up terminal")) << status.error().message();
    }
    EXPECT_EQ(wait_group.Count(), 1);
  }
}

}  // namespace
}  // namespace zentiq
