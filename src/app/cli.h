// The command-line application: the command `run`, its nine flags, and the
// run action that prepares the console, runs the start-up check and reads
// the database password.
//
// Thread safety: built and run by the main task only.
#pragma once

#include <memory>
#include <string_view>

#include "app/cli_parser.h"
#include "app/config.h"
#include "core/wait_group.h"

namespace zentiq {

struct Cli {
  cli::App App;
  std::shared_ptr<zentiq::Config> Config;
};

// Builds the application around a new Config holding the three given
// texts. The run action counts `waitGroup` down by one when, and only when,
// it completes successfully; `waitGroup` must outlive the returned Cli.
//
// With ZENTIQ_DB_PASSWORD_FILE naming a file (app/password_file.h) the run
// action needs no terminal: it reads the password from that file and then
// calls reportUpdateIfAvailable instead of the start-up offer. Either way it
// calls announceStart (app/startup.h) once the terminal or the file is
// there, before the update check.
//
// With ZENTIQ_CHECK_ONLY set (not empty) the run action only checks the
// values (the time to live and the window of days, below), sets
// Config::CheckOnly and succeeds: no terminal, no file, no question. The
// parser's own errors and help are as without it, so a wrapper can judge a
// command line before it prepares anything for it.
//
// The run action fails with:
//   the time to live ... (a `ttl` of 0 or above 9223372036 seconds)
//   the number of days ... (a `daysinpast` or `daysinfuture` above
//     9223372036854775807, which no signed day offset can hold)
//   error setting up terminal: <system text> (standard input is no console),
//     followed by a second line that names the ways to run unattended when
//     standard input is no terminal at all
//   the start-up check's error, unchanged
//   the password reader's error, unchanged (EOF at end of input)
//   the errors of ReadPasswordFile and of reportUpdateIfAvailable (without
//   a terminal)
Cli GenerateCliApp(std::string_view version, std::string_view appServiceBaseUrl, std::string_view productName,
                   WaitGroup& waitGroup);

}  // namespace zentiq
