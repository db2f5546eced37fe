// The update service: at start-up the offer to download a newer release of
// the program, while the daemon runs a periodic check that only logs.
//
// Two HTTP GET requests go to the application service at the build's base
// URL (scheme and host, no trailing slash), both with the query
// "architecture=<arch>&operating_system=<os>" of the platform the program
// was built for (platform.h):
//   <base>/product/versions/<product>/view-latest/?<query>      {"name": "0.0.2"}
//   <base>/product/versions/<product>/download-latest/?<query>  the executable
// The product name goes into the path as configured. Both requests go
// through the program's HTTP client (http/http_client.h) with the build's
// CA file, follow at most 10 redirects and give up when they cannot connect
// within 60 seconds or move no byte for 5 minutes; the version check also
// ends after kUpdateCheckTimeLimit in all, while a download that keeps
// moving is never cut off. When the base URL is https, every redirect must
// lead to an https URL too ("redirect to \"<location>\" refused: only https
// URLs are followed"). Credentials in the base URL go to its host only and
// never into an error text. Transport errors read
// "Get \"<url>\": <client's text>" (see http_client.h), and an eleventh
// redirect fails with "Get \"<url>\": stopped after 10 redirects".
//
// The version text comes from the service: the question, the log and the
// errors show it escaped (core/safe_text.h); an ordinary version such as
// 0.0.2 reads unchanged.
//
// Every step sits in a process-wide slot, and every caller, the steps
// themselves included, calls through the slot, so tests can swap any of
// them. Slots are set before the calls that use them start (at start-up, in
// a test's set-up); assigning one while another thread calls it is a race.
//
// Blocking: every step that sends a request blocks until it is answered.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/custom_terminal.h"
#include "app/startup.h"
#include "core/duration.h"
#include "core/error.h"
#include "scheduling/task.h"

namespace zentiq {

// How often the running daemon checks for a newer release: 12 hours.
inline constexpr Duration kNewVersionCheckInterval = 43200 * kSecond;
// The longest a version check may take, redirects included, so that a
// service that drips its answer holds neither a start nor a shutdown.
inline constexpr Duration kUpdateCheckTimeLimit = 60 * kSecond;
// The limit in force: kUpdateCheckTimeLimit unless a test lowers it (set
// it before the checks that use it start, as the slots below).
extern Duration updateCheckTimeLimit;

// Asks the service for its newest release and gives that version's text
// when it ranks above `currentVersion` (update/version.h), else an empty
// text. Errors:
//   Get "<url>": ...                                  the request failed
//   Get "<url>": not done within 1m0s                 updateCheckTimeLimit passed
//   latest version check failed with status code: <status>  any status but 200
//   json: ...                                         the body is no JSON object
//                                                     with a text "name"
//   the errors of ParseVersion                        for either version text
using LatestUpdateVersionGetter = std::function<Result<std::string>(
    std::string_view baseUrl, std::string_view currentVersion, std::string_view productName)>;
extern LatestUpdateVersionGetter GetLatestUpdateVersion;

// Asks the operator through `terminal` whether to download `newVersion`:
//   "A new version <v> is available for download. Do you wish to download it?"
// with the answers "Y" (Yes) and "N" (No), repeated until one is given. On
// "No" it succeeds, and the start goes on. On "Yes" it writes "Update
// Download started.\n", downloads through DownloadLatestUpdate and fails
// with the instructions that step gives as the error's text: the start
// ends there, and main prints them. During the download Ctrl+C (the
// console's interrupt key), SIGTERM and SIGHUP stop it
// (console::InterruptScope): it fails with "Get \"<url>\": interrupted",
// leaves no partial file and the console in the mode it found. Any error
// of the question (EOF at end of input), of the write or of the download
// is returned unchanged; "error setting up terminal: <system text>" when
// the console mode for the download cannot be set.
using UpdateDownloadPrompt =
    std::function<Status(CustomTerminal& terminal, const VelnorArgs& args, std::string_view newVersion)>;
extern UpdateDownloadPrompt promptForUpdateDownload;

// Downloads the newest release into the current directory as
// "<product in lower case>_v<newVersion><executable suffix>"
// (zentiq_v0.0.2.exe on Windows, zentiq_v0.0.2 on Linux) and gives the four
// lines that tell the operator how to replace the running program:
//   "Successfully downloaded version <v> to this folder.\n"
//   "- Delete '<old>'\n"  "- Rename '<new>' to '<old>'\n"
//   "then run the app as usual\n"
// where <old> is the lower-case product name with the executable suffix.
// Redirects are followed with the rule of update/redirect_target.h. The
// file appears only once complete, with the mode 0755
// (update/download_file.h): a failed or cut-off download keeps an existing
// file of that name as it was and leaves no partial file, and temporary
// files that a killed download left in the current directory are removed
// first. At most kMaxDownloadBytes are taken, and at most half the space
// that is free in the current directory's file system. While the bytes arrive,
// standard output shows the progress (update/download_progress.h). Errors:
//   invalid version name "<v>": the file name "<name>" would hold <what>
//       a path separator, "..", a control character, one of <>:"|?*,
//       a character that does not print or invalid UTF-8, or more bytes
//       than the folder allows in a name (less the temporary suffix);
//       checked before any request
//   Get "<url>": ...                                  the request failed, was
//       cut off or interrupted, or a redirect was refused
//   Get "<url>": the download announces <n> bytes, more than the limit of 256 MiB
//   Get "<url>": the download is larger than the limit of 256 MiB
//   Get "<url>": the download announces <n> bytes, more than half the free space of its file system (<half>)
//   Get "<url>": the download is larger than half the free space of its file system (<half>)
//   <v> update download failed with status code <status>   any status but 200
//   the file errors of DownloadFile
using LatestUpdateDownloader = std::function<Result<std::string>(
    std::string_view baseUrl, std::string_view newVersion, std::string_view productName)>;
extern LatestUpdateDownloader DownloadLatestUpdate;

// A Task (scheduling/task.h) whose work, once per `interval` from now on,
// logs "Checking For new version", then what GetLatestUpdateVersion found:
// "=======\n\nA new version <v> is available for download\n\n==========",
// its error's text, or nothing when the running version is the newest, and
// then "Done checking new version". It never asks and never downloads. The
// work keeps its own copies of the three texts. Errors: those of NewTask
// (an interval that is not positive).
using VersionCheckTaskMaker = std::function<Result<Task>(
    std::string_view baseUrl, std::string_view currentVersion, std::string_view productName, Duration interval)>;
extern VersionCheckTaskMaker MakeNewVersionCheckTask;

// The start-up update offer, for the slot downloadUpdateIfAvailable: asks
// GetLatestUpdateVersion and, when it names a newer release, hands over to
// promptForUpdateDownload. Any failure of the check ends the start, an
// unreachable service included. With an empty args.AppServiceBaseUrl (a
// build without update service) it only logs "no update service is
// configured: the update check is skipped" and succeeds.
Status OfferUpdateIfAvailable(CustomTerminal& terminal, const VelnorArgs& args);

// The start-up check of a daemon without a terminal, for the slot
// reportUpdateIfAvailable: logs a newer release with the periodic check's
// banner and lets the running version start. A failed check (the service
// down, slow or answering nonsense) is logged as
// "the update check failed, starting the running version: <error>" and the
// start goes on: a service manager would otherwise restart the daemon
// forever. The same one log line as OfferUpdateIfAvailable when there is no
// update service. Never fails.
Status ReportUpdateIfAvailable(const VelnorArgs& args);

}  // namespace zentiq
