#include "update/update_service.h"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "app/console.h"
#include "app/prompts.h"
#include "core/ascii.h"
#include "core/build_settings.h"
#include "core/logger.h"
#include "core/safe_text.h"
#include "http/http_client.h"
#include "update/download_file.h"
#include "update/download_progress.h"
#include "update/latest_version_json.h"
#include "update/platform.h"
#include "update/redirect_target.h"
#include "update/version.h"

namespace zentiq {
namespace {

void WriteToStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // progress is a courtesy: a closed output ends nothing
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The version text comes from the service: shown escaped wherever it
// appears (an ordinary version such as 0.0.2 reads unchanged).
void LogNewVersion(std::string_view version) {
  Logf("=======\n\nA new version {} is available for download\n\n==========", ClientText(version));
}

// Form encoding with the keys sorted; the values are plain words that need
// no escaping.
std::string QueryParams() {
  return fmt::format("architecture={}&operating_system={}", platform::kArchitecture, platform::kOperatingSystem);
}

// The client's own limits hold: 10 redirects, 60 s to connect, 5 minutes
// without progress. Behind an https base URL every hop is https too: one
// plain hop would let anyone on the path hand over the next program.
http::Options ClientOptions(std::string_view baseUrl) {
  http::Options options;
  options.ca_file = std::string(build::CaFile());
  options.redirects = http::Options::Redirects::kByClient;
  options.redirect_protocols = AsciiToLower(baseUrl).starts_with("https:") ? "https" : "http,https";
  return options;
}

// The version text comes from the service: it must not lead the file out
// of the current directory or make a name that some file system refuses.
Status CheckAppFileName(std::string_view version, std::string_view name) {
  auto refuse = [&](std::string_view what) {
    return Failf("invalid version name {}: the file name {} would hold {}", QuoteText(version), QuoteText(name), what);
  };
  if (name.find_first_of("/\\") != std::string_view::npos) return refuse("a path separator");
  if (name.find("..") != std::string_view::npos) return refuse("\"..\"");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return refuse("a control character");
  }
  if (name.find_first_of("<>:\"|?*") != std::string_view::npos) {
    return refuse("a character not allowed in file names");
  }
  // The name goes into the operator's instructions as it is.
  if (EscapeText(name) != name) return refuse("a character that does not print or invalid UTF-8");
  // The temporary file's name is the longest that the download creates.
  const size_t limit = LongestFileName(".");
  if (name.size() + DownloadFile::kTemporarySuffixLength > limit) {
    return refuse(fmt::format("more than {} bytes, the longest name this folder allows less {} for the download's "
                              "temporary name",
                              limit - DownloadFile::kTemporarySuffixLength, DownloadFile::kTemporarySuffixLength));
  }
  return {};
}

Result<std::string> GetLatestUpdateVersionOverHttp(std::string_view baseUrl, std::string_view currentVersion,
                                                   std::string_view productName) {
  http::Request request;
  request.url = fmt::format("{}/product/versions/{}/view-latest/?{}", baseUrl, productName, QueryParams());
  http::Options options = ClientOptions(baseUrl);
  options.time_limit = updateCheckTimeLimit;
  Result<http::Response> response = http::Fetch(request, options);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Failf("latest version check failed with status code: {}", response->status);

  Result<LatestVersion> latest = DecodeLatestVersion(response->body);
  if (!latest) return Fail(latest.error());
  Result<bool> newer = latest->IsNewer(currentVersion);
  if (!newer) return Fail(newer.error());
  return *newer ? latest->Name : std::string();
}

Status PromptForUpdateDownloadOnTerminal(CustomTerminal& terminal, const VelnorArgs& args,
                                         std::string_view newVersion) {
  const std::string question =
      fmt::format("A new version {} is available for download. Do you wish to download it?", ClientText(newVersion));
  Result<std::string> answer =
      AskObjectivesQuestion(terminal, question, std::map<std::string, std::string>{{"Y", "Yes"}, {"N", "No"}});
  if (!answer) return Fail(answer.error());
  if (*answer != "Yes") return {};

  if (Result<size_t> written = terminal.Write("Update Download started.\n"); !written) return Fail(written.error());
  // Ctrl+C, SIGTERM and SIGHUP stop the download and only it: the
  // temporary file goes and the console comes back as it was.
  auto interruptible = console::InterruptScope::Enter(console::kStandardInput);
  if (!interruptible) return Failf("error setting up terminal: {}", interruptible.error().message());
  Result<std::string> instructions = DownloadLatestUpdate(args.AppServiceBaseUrl, newVersion, args.ProductName);
  interruptible->reset();
  if (!instructions) return Fail(instructions.error());
  return Fail(std::move(*instructions));
}

Result<std::string> DownloadLatestUpdateOverHttp(std::string_view baseUrl, std::string_view newVersion,
                                                 std::string_view productName) {
  // The product name is a build constant in ASCII.
  const std::string productNameInLowerCaps = AsciiToLower(productName);
  const std::string newAppFileName =
      fmt::format("{}_v{}{}", productNameInLowerCaps, newVersion, platform::kExecutableSuffix);
  if (Status safe = CheckAppFileName(newVersion, newAppFileName); !safe) return Fail(safe.error());

  http::Request request;
  request.url = fmt::format("{}/product/versions/{}/download-latest/?{}", baseUrl, productName, QueryParams());
  http::Options options = ClientOptions(baseUrl);
  options.redirect_target = DecodedRedirectTarget;
  options.cancelled = console::InterruptScope::Interrupted;
  DownloadFile::RemoveAbandonedParts(".", productNameInLowerCaps + "_v");
  DownloadFile file(newAppFileName);
  DownloadProgress progress(file, ::isatty(STDOUT_FILENO) == 1, WriteToStandardOutput);
  Result<long> status = http::Fetch(request, options, progress);
  progress.Finish();
  if (!status) return Fail(status.error());
  if (*status != 200) return Failf("{} update download failed with status code {}", ClientText(newVersion), *status);
  if (Status committed = file.Commit(); !committed) return Fail(committed.error());

  const std::string oldAppFileName = fmt::format("{}{}", productNameInLowerCaps, platform::kExecutableSuffix);
  return fmt::format(
      "Successfully downloaded version {} to this folder.\n"
      "- Delete '{}'\n"
      "- Rename '{}' to '{}'\n"
      "then run the app as usual\n",
      newVersion, oldAppFileName, newAppFileName, oldAppFileName);
}

Result<Task> MakeNewVersionCheckTaskOnTicker(std::string_view baseUrl, std::string_view currentVersion,
                                             std::string_view productName, Duration interval) {
  return NewTask(interval, [base = std::string(baseUrl), current = std::string(currentVersion),
                            product = std::string(productName)] {
    Logf("Checking For new version");
    Result<std::string> latest = GetLatestUpdateVersion(base, current, product);
    if (!latest) {
      StandardLogger().Print(latest.error().message());
    } else if (!latest->empty()) {
      LogNewVersion(*latest);
    }
    Logf("Done checking new version");
  });
}

}  // namespace

Duration updateCheckTimeLimit = kUpdateCheckTimeLimit;
LatestUpdateVersionGetter GetLatestUpdateVersion = GetLatestUpdateVersionOverHttp;
UpdateDownloadPrompt promptForUpdateDownload = PromptForUpdateDownloadOnTerminal;
LatestUpdateDownloader DownloadLatestUpdate = DownloadLatestUpdateOverHttp;
VersionCheckTaskMaker MakeNewVersionCheckTask = MakeNewVersionCheckTaskOnTicker;

Status ReportUpdateIfAvailable(const VelnorArgs& args) {
  if (args.AppServiceBaseUrl.empty()) {
    Logf("no update service is configured: the update check is skipped");
    return {};
  }
  // A service restarts on failure: an update service that is down must not
  // keep the daemon from starting.
  Result<std::string> latest = GetLatestUpdateVersion(args.AppServiceBaseUrl, args.Version, args.ProductName);
  if (!latest) {
    Logf("the update check failed, starting the running version: {}", latest.error().message());
  } else if (!latest->empty()) {
    LogNewVersion(*latest);
  }
  return {};
}

Status OfferUpdateIfAvailable(CustomTerminal& terminal, const VelnorArgs& args) {
  if (args.AppServiceBaseUrl.empty()) {
    Logf("no update service is configured: the update check is skipped");
    return {};
  }
  Result<std::string> latest = GetLatestUpdateVersion(args.AppServiceBaseUrl, args.Version, args.ProductName);
  if (!latest) return Fail(latest.error());
  if (latest->empty()) return {};
  return promptForUpdateDownload(terminal, args, *latest);
}

}  // namespace zentiq
