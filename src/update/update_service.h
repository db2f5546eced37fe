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
// within 60 seconds or move no byte for 5 minutes; a slow transfer that
// keeps moving is never cut off. Transport errors read
// "Get \"<url>\": <client's text>" (see http_client.h), and an eleventh
// redirect fails with "Get \"<url>\": stopped after 10 redirects".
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

// Asks the service for its newest release and gives that version's text
// when it ranks above `currentVersion` (update/version.h), else an empty
// text. Errors:
//   Get "<url>": ...                                  the request failed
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
// ends there, and main prints them. Any error of the question (EOF at end
// of input), of the write or of the download is returned unchanged.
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
// file appears only once complete (update/download_file.h): a failed or
// cut-off download keeps an existing file of that name as it was and
// leaves no partial file. Errors:
//   invalid version name "<v>": the file name "<name>" would hold <what>
//       a path separator, "..", a control character or one of <>:"|?*;
//       checked before any request
//   Get "<url>": ...                                  the request failed, was
//       cut off, or a redirect was refused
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
// banner and lets the running version start. Fails, and so ends the start,
// as OfferUpdateIfAvailable does when the check fails; the same one log
// line when there is no update service.
Status ReportUpdateIfAvailable(const VelnorArgs& args);

}  // namespace zentiq
