/*
 * Pins down the parts of running as a Windows service that are plain text or plain state, so the
 * checks need no service manager. Command lines and the account's SID are compared with fixed
 * strings. The service command runs through a cli::App whose actions are lambdas that note their
 * calls, so nothing gets installed. ServiceStatus is driven directly from start to stop: the
 * transition calls return the fields to report, and Tick in between gives null when there is no
 * progress to report.
 */
#include "app/service_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "app/service_status.h"

namespace zentiq {
namespace {

TEST(ServiceCommand, QuotesArgumentsAsWindowsReadsThemBack) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  // Quotes are added where an argument is empty or holds a space, a tab or a quote. A backslash
  // needs doubling just where a quote follows it, its own or the closing one: a path ending in a
  // backslash, once quoted, would otherwise escape the closing quote and swallow the next
  // argument.
  const Case cases[] = {
      {"run", "run"},
      {"--dbname=zentiq", "--dbname=zentiq"},
      {"C:\\Program Files\\Zentiq\\zentiq.exe", "\"C:\\Program Files\\Zentiq\\zentiq.exe\""},
      {"C:\\plain\\path\\", "C:\\plain\\path\\"},          // backslashes alone stay as they are
      {"", "\"\""},                                        // an empty argument is kept
      {"a b\\", "\"a b\\\\\""},                            // doubled before the closing quote
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"x\\\"y", "\"x\\\\\\\"y\""},                        // a backslash before a quote: doubled, then \"
      {"tab\there", "\"tab\there\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.argument), c.quoted) << c.argument;
  // Arguments are quoted one by one and then joined with single spaces, so "my db" stays one value
  // while the plain words around it remain bare.
  EXPECT_EQ(WindowsCommandLine({"C:\\Zentiq Files\\zentiq.exe", "service", "run", "--dbname", "my db"}),
            "\"C:\\Zentiq Files\\zentiq.exe\" service run --dbname \"my db\"");
}

// Windows builds a service SID from S-1-5-80 and the SHA-1 of the upper-cased UTF-16 name, written
// as five 32-bit numbers. The account can therefore be computed from the name alone, and a
// published SID serves as the expected value.
TEST(ServiceCommand, TheVirtualAccountsSidFollowsFromTheName) {
  // Windows' own: NT SERVICE\TrustedInstaller.
  EXPECT_EQ(ServiceSid("TrustedInstaller"), "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  // Service names ignore case in Windows, so both spellings have to lead to the same account.
  EXPECT_EQ(ServiceSid("trustedinstaller"), ServiceSid("TRUSTEDINSTALLER"));
}

TEST(ServiceCommand, WordsChooseTheActionAndTheCommandStaysOutOfTheAppHelp) {
  std::vector<std::string> calls;
  // Builds an action that logs its name and flags as one string, such as "run --dbname zentiq".
  // The name is captured by value because the parameter is gone once record returns; calls is
  // captured by reference and is declared before app, so it outlives the stored actions.
  auto record = [&calls](std::string name) {
    return [&calls, name](const std::vector<std::string>& flags) -> Status {
      std::string call = name;
      for (const std::string& flag : flags) call += " " + flag;
      calls.push_back(call);
      return {};
    };
  };
  std::ostringstream out;
  cli::App app;
  app.out = &out;
  // An ordinary command beside the service one, so that the help check below has a name it must
  // find.
  app.commands.push_back(cli::Command{.name = "run", .usage = "Runs"});
  app.commands.push_back(ServiceCommand({.install = record("install"),
                                         .remove = [&calls]() -> Status {
                                           calls.push_back("remove");
                                           return {};
                                         },
                                         .run = record("run")}));

  struct Case {
    std::vector<std::string> words;
    std::string call;  // empty: the usage error
  };
  // The flags after install and run must reach the action unchanged and in order, including -P,
  // which the app itself must not try to parse. No word, an unknown word, and an extra word after
  // remove, whose action takes no flags, all end in the usage error.
  const Case cases[] = {
      {{"install", "--dbname", "zentiq", "-P", "5433"}, "install --dbname zentiq -P 5433"},
      {{"run", "--dbname", "zentiq"}, "run --dbname zentiq"},
      {{"remove"}, "remove"},
      {{}, ""},
      {{"remove", "now"}, ""},
      {{"start"}, ""},
  };
  for (const Case& c : cases) {
    // The log is shared by the cases; without clearing it, the comparison with a single call would
    // fail from the second case on.
    calls.clear();
    std::vector<std::string> args = {"zentiq.exe", "service"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Status ran = app.Run(args);
    if (c.call.empty()) {
      ASSERT_FALSE(ran.has_value());
      // The usage text names install and remove but not run, although run is accepted above.
      EXPECT_EQ(ran.error().message(), "usage: service install [run flags] | service remove");
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_TRUE(ran.has_value());
      EXPECT_EQ(calls, std::vector<std::string>{c.call});
    }
  }

  // Emptied before both help runs, so that the searches see the text of one run.
  out.str("");
  ASSERT_TRUE(app.Run({"zentiq.exe", "--help"}).has_value());
  EXPECT_NE(out.str().find("run"), std::string::npos);
  EXPECT_EQ(out.str().find("service"), std::string::npos) << out.str();
  out.str("");
  ASSERT_TRUE(app.Run({"zentiq.exe", "service", "--help"}).has_value());
  EXPECT_NE(out.str().find("zentiq.exe service [command options] install [run flags] | remove"), std::string::npos) << out.str();
}

TEST(ServiceStatus, ReportsTheStepsFromStartToStop) {
  using S = ServiceStatus;
  ServiceStatus status;
  EXPECT_EQ(status.Tick(), nullptr);  // nothing reported before the start

  // Fields left out of the initializer keep their defaults, so comparing whole structs also checks
  // that no controls are accepted yet.
  EXPECT_EQ(status.Start(), (ServiceStatusFields{.current_state = S::kStartPending, .check_point = 1,
                                                 .wait_hint = S::kStartWaitHint}));
  ASSERT_NE(status.Tick(), nullptr);
  EXPECT_EQ(status.fields().check_point, 2u);  // progress while it starts

  EXPECT_EQ(status.Ready(), (ServiceStatusFields{.current_state = S::kRunning,
                                                 .controls_accepted = S::kAcceptStop | S::kAcceptShutdown | S::kAcceptPreshutdown}));
  EXPECT_EQ(status.Tick(), nullptr);  // a running service has no checkpoints

  // The checkpoint count begins again at 1 for the stop, whatever the start had reached.
  EXPECT_EQ(status.Stopping(), (ServiceStatusFields{.current_state = S::kStopPending, .check_point = 1,
                                                    .wait_hint = S::kStopWaitHint}));
  ASSERT_NE(status.Tick(), nullptr);
  // Tick has just raised the checkpoint from 1 to 2. A repeated Stopping has to keep the 2; going
  // back to 1 would look like a new stop.
  EXPECT_EQ(status.Stopping().check_point, 2u);  // told again (the daemon's own report): no new stop
  EXPECT_EQ(status.Ready().current_state, S::kStopPending);  // a stop begun never runs again

  EXPECT_EQ(status.Stopped(0), ServiceStatusFields{.current_state = S::kStopped});
  EXPECT_EQ(status.Tick(), nullptr);
}

// Exit status 0 reports no error. Another status, such as 3, goes into the service-specific field,
// and the Win32 code is set to the value that tells Windows to look there.
TEST(ServiceStatus, AFailedEndCarriesTheExitStatusAsTheServicesOwnCode) {
  struct Case {
    int exit_status;
    uint32_t win32, specific;
  };
  const Case cases[] = {{0, ServiceStatus::kNoError, 0}, {1, ServiceStatus::kServiceSpecificError, 1},
                        {3, ServiceStatus::kServiceSpecificError, 3}};
  for (const Case& c : cases) {
    ServiceStatus status;
    // Goes straight from start pending to stopped, without Ready or Stopping in between.
    status.Start();  // ended during the start, as a fatal start-up error does
    const ServiceStatusFields& end = status.Stopped(c.exit_status);
    EXPECT_EQ(end.current_state, ServiceStatus::kStopped);
    EXPECT_EQ(std::make_pair(end.win32_exit_code, end.service_specific_exit_code), std::make_pair(c.win32, c.specific))
        << c.exit_status;
    EXPECT_EQ(end.controls_accepted, 0u);
  }
}

}  // namespace
}  // namespace zentiq
