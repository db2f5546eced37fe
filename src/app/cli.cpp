/*
 * Builds the command tree and carries out its run command: flag values are judged, then the
 * database password is obtained from a file or at the terminal. Parsed flags, the password and the
 * check-only mark meet in one Config, which the returned Cli carries along with the App whose
 * action points into it. The run action calls Done() on the wait group just when it succeeds, so a
 * count left standing tells that the run was refused or that only help was shown. The service
 * command has its run flags judged by a second, throwaway app built by the same function, which
 * keeps both judgements alike.
 */
#include "app/cli.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "app/console.h"
#include "app/line_reader.h"
#include "app/password_file.h"
#include "app/prompts.h"
#include "app/service_manager.h"
#include "app/startup.h"
#include "app/token_command.h"
#include "core/civil_days.h"
#include "core/time.h"

namespace zentiq {
namespace {

// Zero and anything above kMaxMessageTTL are refused; the maximum itself passes.
Status CheckMessageTTL(uint64_t ttl) {
  if (ttl == 0 || ttl > kMaxMessageTTL) {
    return Failf("invalid value {} for flag -ttl: the time to live must be between 1 and {} seconds", ttl,
                 kMaxMessageTTL);
  }
  return {};
}

// Zero passes, being the flag's default. The type is unsigned, so only the upper bound needs a
// test.
Status CheckServerThreads(uint64_t threads) {
  if (threads > kMaxServerThreads) {
    return Failf("invalid value {} for flag -serverthreads: at most {} threads; 0 means one per core", threads,
                 kMaxServerThreads);
  }
  return {};
}

// The window of days must name business days of the years 1 to 9999 from
// today (the local date), or every firing would fail; the largest accepted
// value follows from today, so values beyond the 64-bit range are refused too.
Status CheckDays(std::string_view flag, uint64_t days, const CivilTime& today, bool into_past) {
  // Working in day numbers turns the year limits into a plain subtraction. With today 9999-12-30
  // the future bound is 1, so 1 is accepted and 2 refused; with today 0001-01-03 the past bound is
  // 2.
  const int64_t today_days = civil_days::FromDate(today.year, today.month, today.day);
  const int64_t most = into_past ? today_days - civil_days::FromDate(1, 1, 1)
                                 : civil_days::FromDate(9999, 12, 31) - today_days;
  // The clamp must come before the cast: with a clock outside the years 1 to 9999 `most` can be
  // negative, and as an unsigned number it would be huge and let every value through. Clamped,
  // only 0 days pass. The comparison is unsigned so that a very large `days` cannot turn negative
  // and slip under the bound.
  if (days > static_cast<uint64_t>(std::max<int64_t>(most, 0))) {
    return Failf("invalid value {} for flag -{}: the window of days from {:04}-{:02}-{:02} must stay within the "
                 "years 1 to 9999: at most {}",
                 days, flag, today.year, today.month, today.day, std::max<int64_t>(most, 0));
  }
  return {};
}

// The line after "error setting up terminal: ..." when standard input is
// no terminal at all (cron, a pipe, an editor's task runner): how to start
// without one.
std::string UnattendedHint() {
  return fmt::format(
      "standard input is not a terminal, so the database password cannot be asked for: to run unattended, "
      "set ZENTIQ_DB_PASSWORD_FILE to a file that holds it (owner-only access), or {}",
      ServiceHowTo());
}

// Set and not empty: only judge the command line.
bool CheckOnlyFromEnvironment() {
  // Only emptiness counts, not the text: the value "0" asks for a check as much as "1" does.
  const char* value = std::getenv("ZENTIQ_CHECK_ONLY");
  return value != nullptr && *value != '\0';
}

// A daemon under a service manager: no terminal, no question, the
// password from its file. The file comes first: a refused one ends the
// start before anything else is said or asked.
Status RunWithoutTerminal(Config& config, const VelnorArgs& args, const std::string& passwordFile) {
  Result<std::string> password = ReadPasswordFile(passwordFile);
  if (!password) return Fail(password.error());
  announceStart();
  if (auto checked = reportUpdateIfAvailable(args); !checked) return checked;
  config.DbPassword = std::move(*password);
  return {};
}

// An operator at the console: the start-up check in raw mode, then the
// password read without echo.
Status RunOnTerminal(Config& config, const VelnorArgs& args) {
  // The saved mode serves three times: to derive the raw mode, to be restored when `raw` ends, and
  // to be set back before the password prompt.
  auto old_mode = console::GetMode(console::kStandardInput);
  if (!old_mode) {
    // Reading the mode can also fail on a real terminal. The hint about running unattended is
    // given only when there is no terminal, since it would mislead otherwise.
    if (!console::IsTerminal(console::kStandardInput)) {
      return Failf("error setting up terminal: {}\n{}", old_mode.error().message(), UnattendedHint());
    }
    return Failf("error setting up terminal: {}", old_mode.error().message());
  }
  // Comes after the mode has been read, so a start without a terminal reports its error and
  // announces nothing.
  announceStart();
  // The old mode comes back on every way out, a signal that ends the process included.
  auto raw = console::ScopedMode::Enter(console::kStandardInput, *old_mode, console::RawMode(*old_mode));
  if (!raw) return Failf("error setting up terminal: {}", raw.error().message());

  // Standard input may not be writable: the reader's output goes to standard output.
  ConsoleLineReader terminal(console::kStandardInput, console::kStandardOutput, {.prompt = ">", .columns = 80, .rows = 24, .echo = true});
  if (auto checked = StartupChecks(terminal, args); !checked) return checked;

  (void)console::SetMode(console::kStandardInput, *old_mode);  // the password read sets its own mode
  // Stores the password straight into the Config. `raw` is still in scope here, so its own restore
  // follows the prompt.
  return PromptForPassword(&config.DbPassword, "Enter the Database password:", "Database password received");
}

// The order matters: flag values are judged first, so a bad one is reported in every mode before
// anything is announced or asked. Both successful exits call Done(); each failing exit leaves the
// count as it was.
Status RunAction(Config& config, WaitGroup& waitGroup, bool checkOnly) {
  if (auto valid = CheckMessageTTL(config.MessageTTL); !valid) return valid;
  if (auto valid = CheckServerThreads(config.ServerThreads); !valid) return valid;
  // Read once, so that both windows are judged from the same local date even when midnight passes
  // between the two checks.
  const CivilTime today = Time::Now().Local().Civil();
  if (auto valid = CheckDays("daysinpast", config.DaysInPast, today, true); !valid) return valid;
  if (auto valid = CheckDays("daysinfuture", config.DaysInFuture, today, false); !valid) return valid;

  // Either source is enough. The result is kept in the Config because Done() is called for a check
  // and for a real start alike, and this field tells them apart.
  config.CheckOnly = checkOnly || CheckOnlyFromEnvironment();
  if (config.CheckOnly) {
    waitGroup.Done();
    return {};
  }

  const VelnorArgs args{config.Version, config.ProductName, config.AppServiceBaseUrl};
  const std::optional<std::string> passwordFile = PasswordFileFromEnvironment();
  // A password file named in the environment decides the path by itself: the terminal is then left
  // alone even if there is one.
  if (auto ran = passwordFile ? RunWithoutTerminal(config, args, *passwordFile) : RunOnTerminal(config, args); !ran) {
    return ran;
  }
  // Reached only once DbPassword is filled, so whoever waits on the group finds the Config
  // complete.
  waitGroup.Done();
  return {};
}

// Declared ahead because the two functions need each other: CheckRunFlags builds an app, and
// BuildCliApp registers a callback that calls CheckRunFlags.
Cli BuildCliApp(std::string_view version, std::string_view appServiceBaseUrl, std::string_view productName,
                WaitGroup& waitGroup, bool checkOnly);

// A `run` command line judged as ZENTIQ_CHECK_ONLY judges it: the
// parser's help and errors as a start shows them, and the run action's
// checks.
Status CheckRunFlags(std::string_view version, std::string_view appServiceBaseUrl, std::string_view productName,
                     const std::string& program, const std::vector<std::string>& run_flags) {
  // A private group used as a detector: it starts at 1 and the run action's Done() brings it to 0.
  WaitGroup accepted;
  accepted.Add(1);
  // Passing true makes the action stop after its value checks, so no password is read or asked
  // for. This app has its own Config, and the one being run keeps its values.
  Cli check = BuildCliApp(version, appServiceBaseUrl, productName, accepted, true);
  // Laid out like a real command line: for the flags {"--dbname", "x"} the parser gets {program,
  // "run", "--dbname", "x"}.
  std::vector<std::string> args = {program, "run"};
  args.insert(args.end(), run_flags.begin(), run_flags.end());
  if (Status ran = check.App.Run(args); !ran) return ran;
  // Showing help is a success for the parser but never runs the action, so the count is still 1.
  // Without this test a request for help would pass as a valid set of flags.
  if (accepted.Count() != 0) return Fail("only the help of run was shown: nothing is installed");
  return {};
}

Cli BuildCliApp(std::string_view version, std::string_view appServiceBaseUrl, std::string_view productName,
                WaitGroup& waitGroup, bool checkOnly) {
  // On the heap and shared, so that the addresses given to the flags and the action stay valid
  // when the Cli is moved.
  auto config = std::make_shared<Config>();
  config->ProductName = productName;
  config->Version = version;
  config->AppServiceBaseUrl = appServiceBaseUrl;
  Config* c = config.get();

  // Each flag is bound to the Config field that receives its value. A default is given twice, as a
  // value and as text, for instance 100 * kMillisecond and "100ms"; change both together.
  // std::nullopt stands where there is no default worth a text.
  std::vector<cli::Flag> flags;
  flags.push_back(cli::Uint64Flag("ttl", {"t"}, "The number of seconds `TTL` the messages should be persisted for",
                                  129600, "129600 (1.5 days)", &c->MessageTTL));
  flags.push_back(cli::StringFlag("dbhost", {"H"}, "The hostname `DB_HOST_NAME` of your PostgreSQL database server.",
                                  "localhost", "localhost", &c->DbHost));
  flags.push_back(cli::StringFlag("dbuser", {"U"}, "The database user `DB_USER` for your PostgreSQL database server.",
                                  "postgres", "postgres", &c->DbUser));
  // Built apart from the others because `required` is set on the finished flag before it is moved
  // into the list.
  cli::Flag dbname = cli::StringFlag("dbname", {"N"},
                                     "The name `DB_NAME` of the PostgreSQL database t deposit the data.", "",
                                     std::nullopt, &c->DbName);
  dbname.required = true;
  flags.push_back(std::move(dbname));
  flags.push_back(cli::Uint64Flag("dbport", {"P"}, "The port `DB_PORT` of your PostgreSQL database server.", 5432,
                                  "5432", &c->DbPort));
  flags.push_back(cli::Uint64Flag("serverport", {"s"},
                                  "The server port `SERVER_PORT` on which to subscriber apps should connect to.", 8080,
                                  "8080", &c->ServerPort));
  flags.push_back(cli::DurationFlag(
      "serverinterval", {"i"},
      "The server interval `SERVER_INTERVAL` at which consecutive messages are published via websocket.",
      100 * kMillisecond, "100ms", &c->ServerInterval));
  flags.push_back(cli::Uint64Flag(
      "serverthreads", {},
      "The number of threads `SERVER_THREADS` over which the server spreads its subscriber connections; 0: one "
      "per core, at most 16",
      0, "0", &c->ServerThreads));
  flags.push_back(cli::Uint64Flag(
      "daysinpast", {"a"}, "The days in the past `DAYS_IN_PAST` from today that the cli should start extracting data.",
      1, "1", &c->DaysInPast));
  flags.push_back(cli::Uint64Flag(
      "daysinfuture", {"b"},
      "The days in the future `DAYS_IN_PAST` from today that the cli should stop extracting data.", 1, "1",
      &c->DaysInFuture));
  flags.push_back(cli::StringFlag(
      "tokenfile", {},
      "The file `TOKEN_FILE` of subscriber tokens (lines \"<subscriber id> <SHA-256 of its token>\", see the token "
      "command); when set, subscribers must send \"Authorization: Bearer <token>\"",
      "", std::nullopt, &c->TokenFile));
  flags.push_back(cli::StringFlag("tlscert", {},
                                  "The certificate chain `CERT_FILE` (PEM) with which the server port speaks TLS "
                                  "only (wss://, https://); needs --tlskey",
                                  "", std::nullopt, &c->TlsCert));
  flags.push_back(cli::StringFlag("tlskey", {},
                                  "The private key `KEY_FILE` (PEM) of --tlscert, readable by its owner only", "",
                                  std::nullopt, &c->TlsKey));

  flags.push_back(cli::StringFlag(
      "queueurl", {},
      "The NATS JetStream cluster `QUEUE_URL` (nats://host:port[,nats://host:port...]) that holds the message queue, "
      "shared by every daemon given the same URL; empty: the local queue in the home folder",
      "", std::nullopt, &c->QueueUrl));
  flags.push_back(cli::StringFlag(
      "queuecreds", {},
      "The file `CREDS_FILE` of the cluster's credentials, readable by its owner only: a NATS credentials file, "
      "the lines \"user NAME\" and \"password SECRET\", or one line \"token SECRET\"",
      "", std::nullopt, &c->QueueCreds));
  flags.push_back(cli::StringFlag("queueca", {},
                                  "The CA certificates `CA_FILE` (PEM) that the nodes' certificates must chain to; "
                                  "when set, the daemon speaks only TLS to the cluster (as tls:// URLs ask)",
                                  "", std::nullopt, &c->QueueCa));
  flags.push_back(cli::StringFlag("queuecert", {},
                                  "The client certificate chain `CERT_FILE` (PEM) for nodes that verify clients; "
                                  "needs --queuekey",
                                  "", std::nullopt, &c->QueueCert));
  flags.push_back(cli::StringFlag("queuekey", {},
                                  "The private key `KEY_FILE` (PEM) of --queuecert, readable by its owner only", "",
                                  std::nullopt, &c->QueueKey));

  cli::App app;
  app.name = fmt::format("{} v{}", productName, version);
  app.description =
      "A Command Line Application to Extract Data from RNP and push it to PostgreSQL database and to Subscribed "
      "Client Apps";
  // The action holds a bare pointer to the Config and a reference to the wait group, so both must
  // outlive any run of this app.
  app.commands.push_back(cli::Command{
      .name = "run",
      .usage = "Get data from RNP and save it in Postgres DB, and expose it on a Queue for subscribers",
      .flags = std::move(flags),
      .action = [c, &waitGroup, checkOnly] { return RunAction(*c, waitGroup, checkOnly); },
  });
  app.commands.push_back(TokenCommand(std::cout));
  // The callback owns string copies because it may run after this function has returned, when the
  // text behind the views could be gone. On a system for which no command is returned, the app
  // simply lacks it.
  std::optional<cli::Command> service = ServiceManagerCommand(
      [version = std::string(version), url = std::string(appServiceBaseUrl), product = std::string(productName)](
          const std::string& program, const std::vector<std::string>& run_flags) {
        return CheckRunFlags(version, url, product, program, run_flags);
      });
  if (service) app.commands.push_back(std::move(*service));
  // App and Config leave together: an App kept without its Config would have flags and an action
  // pointing at freed memory.
  return Cli{std::move(app), std::move(config)};
}

}  // namespace

// `waitGroup` is kept by reference inside the returned app and must live as long as that app can
// run.
Cli GenerateCliApp(std::string_view version, std::string_view appServiceBaseUrl, std::string_view productName,
                   WaitGroup& waitGroup) {
  // False only means that the caller does not force a check; ZENTIQ_CHECK_ONLY can still ask for
  // one when the action runs.
  return BuildCliApp(version, appServiceBaseUrl, productName, waitGroup, false);
}

}  // namespace zentiq
