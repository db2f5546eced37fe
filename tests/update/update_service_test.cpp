// The update check, the download and the start-up offer against the update
// simulator (tools/update_simulator) over real HTTP on loopback.
#include "update/update_service.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#endif

#include <cstring>
#include <filesystem>
#include <optional>

#include "support/scripted_terminal.h"
#include "update/platform.h"
#include "update_test_support.h"

namespace zentiq {
namespace {

using testing::InScratchDirectory;
using testing::ScriptedTerminal;

constexpr std::string_view kRunning = "0.0.1-alpha.3";
const std::string kQuery = fmt::format("architecture={}&operating_system={}", platform::kArchitecture,
                                       platform::kOperatingSystem);
const std::string kViewTarget = "/product/versions/Zentiq/view-latest/?" + kQuery;
const std::string kDownloadTarget = "/product/versions/Zentiq/download-latest/?" + kQuery;

std::string AppFile(std::string_view version) {
  return fmt::format("zentiq_v{}{}", version, platform::kExecutableSuffix);
}

std::string Instructions(std::string_view version) {
  const std::string old_name = fmt::format("zentiq{}", platform::kExecutableSuffix);
  return fmt::format(
      "Successfully downloaded version {} to this folder.\n- Delete '{}'\n- Rename '{}' to '{}'\n"
      "then run the app as usual\n",
      version, old_name, AppFile(version), old_name);
}

using UpdateCheck = InScratchDirectory;

TEST_F(UpdateCheck, GivesTheServicesVersionOnlyWhenItIsNewer) {
  struct Case {
    std::vector<std::string> options;
    std::optional<std::string> latest;  // nullopt: fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {{"--version", "0.0.2"}, "0.0.2", ""},
      {{"--version", "0.0.1-beta.1"}, "0.0.1-beta.1", ""},
      {{"--version", std::string(kRunning)}, "", ""},
      {{"--version", "0.0.1-alpha.2"}, "", ""},
      {{"--view-status", "404"}, std::nullopt, "latest version check failed with status code: 404"},
      {{"--view-status", "500"}, std::nullopt, "latest version check failed with status code: 500"},
      {{"--view-status", "201"}, std::nullopt, "latest version check failed with status code: 201"},
      {{"--view-body", "<html>"}, std::nullopt, "json: invalid document: "},
      {{"--view-body", R"({"name":7})"}, std::nullopt, "json: name: cannot decode number into string"},
      {{"--version", "1.2"}, std::nullopt, R"(invalid version "1.2": it needs three numbers, as in "1.2.3")"},
      {{"--version", "v2"}, std::nullopt, R"(parsing "v2": invalid syntax)"},
      {{"--version", "0.0.2", "--view-redirects", "10"}, "0.0.2", ""},
  };
  for (const Case& c : cases) {
    const std::string label = fmt::format("{}", fmt::join(c.options, " "));
    auto simulator = StartSimulator(c.options);
    Result<std::string> latest = GetLatestUpdateVersion(simulator->base_url(), kRunning, "Zentiq");
    if (c.latest) {
      ASSERT_TRUE(latest.has_value()) << label << ": " << latest.error().message();
      EXPECT_EQ(*latest, *c.latest) << label;
    } else {
      ASSERT_FALSE(latest.has_value()) << label << " gave " << *latest;
      EXPECT_TRUE(latest.error().message().starts_with(c.error)) << label << ": " << latest.error().message();
    }
    const std::vector<std::string> requests = simulator->RequestLines();
    ASSERT_FALSE(requests.empty()) << label;
    EXPECT_EQ(requests.front(), "GET " + kViewTarget + " HTTP/1.1") << label;
  }
}

TEST_F(UpdateCheck, TransportFailuresAndTooManyRedirectsEndTheCheck) {
  auto simulator = StartSimulator({"--view-redirects", "11"});
  Result<std::string> redirected = GetLatestUpdateVersion(simulator->base_url(), kRunning, "Zentiq");
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().message(),
            fmt::format("Get \"{}{}\": stopped after 10 redirects", simulator->base_url(), kViewTarget));

  testing::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string closed_url = fmt::format("http://127.0.0.1:{}", closed.port());
  Result<std::string> unreachable = GetLatestUpdateVersion(closed_url, kRunning, "Zentiq");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message().starts_with(fmt::format("Get \"{}{}\": ", closed_url, kViewTarget)))
      << unreachable.error().message();
  EXPECT_NE(unreachable.error().message().find("onnect"), std::string::npos) << unreachable.error().message();
}

using Download = InScratchDirectory;

TEST_F(Download, WritesAnExecutableFileUnderTheLowerCaseNameAndGivesTheInstructions) {
  auto simulator = StartSimulator({"--download-body", "new build\n"});
  Result<std::string> instructions = DownloadLatestUpdate(simulator->base_url(), "0.0.2", "Zentiq");
  ASSERT_TRUE(instructions.has_value()) << instructions.error().message();
  EXPECT_EQ(*instructions, Instructions("0.0.2"));
  EXPECT_EQ(Files(), std::vector<std::string>{AppFile("0.0.2")});
  EXPECT_EQ(Read(AppFile("0.0.2")), "new build\n");
  // The product name keeps its capitals in the path.
  EXPECT_EQ(simulator->RequestLines(), std::vector<std::string>{"GET " + kDownloadTarget + " HTTP/1.1"});
}

// The file modes and locks of the POSIX download file, and the signals
// that stop it; Windows has neither (its download file is tested by the
// other cases; the README's "Building for Windows").
#ifndef _WIN32
TEST_F(Download, TheFileIsExecutableAndWritableByItsOwnerOnlyWhateverTheUmask) {
  auto simulator = StartSimulator({"--download-body", "new build\n"});
  const mode_t saved = ::umask(0);
  for (const mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{077}}) {
    ::umask(mask);
    Result<std::string> instructions = DownloadLatestUpdate(simulator->base_url(), "0.0.2", "Zentiq");
    ::umask(saved);
    ASSERT_TRUE(instructions.has_value()) << instructions.error().message();
    struct stat file {};
    ASSERT_EQ(::stat(AppFile("0.0.2").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0755u) << fmt::format("umask {:03o}", mask);
  }
}

#endif

TEST_F(Download, StopsAtTheCapAndLeavesNothingBehind) {
  std::error_code unknown;
  if (std::filesystem::space(".", unknown).available / 2 < (uint64_t{256} << 20)) {
    GTEST_SKIP() << "less than 512 MiB free here: half the free space, not 256 MiB, would be the cap";
  }
  struct Case {
    std::vector<std::string> options;
    std::string error;  // after "Get <url>: "
  };
  const Case cases[] = {
      // 300 MiB of zeros in about 300 KB of gzip.
      {{"--gzip-zeros", std::to_string(300 << 20)}, "the download is larger than the limit of 256 MiB"},
      {{"--endless"}, "the download is larger than the limit of 256 MiB"},
      {{"--announce", std::to_string((256 << 20) + 1)},
       fmt::format("the download announces {} bytes, more than the limit of 256 MiB", (256 << 20) + 1)},
      {{"--download-redirects", "1", "--endless-redirect"}, "the body of a redirect is larger than 64 KiB"},
  };
  for (const Case& c : cases) {
    const std::string label = fmt::format("{}", fmt::join(c.options, " "));
    auto simulator = StartSimulator(c.options);
    Result<std::string> instructions = DownloadLatestUpdate(simulator->base_url(), "0.0.2", "Zentiq");
    ASSERT_FALSE(instructions.has_value()) << label;
    EXPECT_EQ(instructions.error().message(),
              fmt::format("Get \"{}{}\": {}", simulator->base_url(), kDownloadTarget, c.error))
        << label;
    EXPECT_TRUE(Files().empty()) << label << ": " << fmt::format("{}", fmt::join(Files(), ", "));
  }
}

#ifndef _WIN32
TEST_F(Download, RemovesWhatAKilledDownloadLeftButNotALiveOnesFile) {
  // Left by a download that was killed: no process holds it.
  const std::string abandoned = AppFile("0.0.1") + ".0123456789abcdef.part";
  std::ofstream(abandoned) << "half a build";
  // Not a temporary file of ours, though close.
  const std::vector<std::string> kept = {"other_v0.0.1.0123456789abcdef.part", AppFile("0.0.1") + ".0123456789abcdeX.part",
                                         AppFile("0.0.1") + ".part"};
  for (const std::string& name : kept) std::ofstream(name) << "keep";
  // A download in progress holds a lock on its file.
  const std::string live = AppFile("0.0.3") + ".fedcba9876543210.part";
  std::ofstream(live) << "in progress";
  const int live_fd = ::open(live.c_str(), O_RDONLY);
  ASSERT_GE(live_fd, 0);
  ASSERT_EQ(::flock(live_fd, LOCK_EX), 0);

  auto simulator = StartSimulator({"--download-body", "new build\n"});
  Result<std::string> instructions = DownloadLatestUpdate(simulator->base_url(), "0.0.2", "Zentiq");
  ::close(live_fd);
  ASSERT_TRUE(instructions.has_value()) << instructions.error().message();
  std::vector<std::string> expected = kept;
  expected.push_back(live);
  expected.push_back(AppFile("0.0.2"));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
}

#endif

TEST_F(Download, BehindAnHttpsServiceEveryHopIsHttpsAndCredentialsStayWithTheirHost) {
  // Over HTTPS with a relative redirect: followed, and the file arrives.
  auto secure = StartSimulator({"--download-redirects", "2", "--download-body", "new build\n"}, testing::Scheme::kHttps);
  Result<std::string> fetched = DownloadLatestUpdate(secure->base_url(), "0.0.2", "Zentiq");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
  EXPECT_EQ(Read(AppFile("0.0.2")), "new build\n");
  std::filesystem::remove(AppFile("0.0.2"));

  // A plain hop behind an https service is refused before it is sent, for
  // the download and for the version check.
  auto downgrading = StartSimulator({"--version", "0.0.2", "--download-redirects", "1", "--redirect-location",
                                     "http://127.0.0.1:1/files/download", "--view-redirects", "1",
                                     "--view-redirect-location", "HTTP://127.0.0.1:1/files/view"},
                                    testing::Scheme::kHttps);
  Result<std::string> download = DownloadLatestUpdate(downgrading->base_url(), "0.0.2", "Zentiq");
  ASSERT_FALSE(download.has_value());
  EXPECT_EQ(download.error().message(),
            fmt::format("Get \"{}{}\": redirect to \"http://127.0.0.1:1/files/download\" refused: only https URLs "
                        "are followed",
                        downgrading->base_url(), kDownloadTarget));
  Result<std::string> check = GetLatestUpdateVersion(downgrading->base_url(), kRunning, "Zentiq");
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error().message(),
            fmt::format("Get \"{}{}\": redirect to \"http://127.0.0.1:1/files/view\" refused: only https URLs are "
                        "followed",
                        downgrading->base_url(), kViewTarget));
  EXPECT_TRUE(Files().empty());

  // Credentials in the base URL: sent to its host, not to where a redirect
  // leads (even on the same host), and never in an error text.
  auto plain = StartSimulator({"--version", "0.0.2", "--download-redirects", "1", "--view-redirects", "11",
                               "--download-body", "new build\n"});
  const std::string with_credentials =
      std::string(plain->base_url()).insert(std::string_view("http://").size(), "zentiq:s3cret@");
  Result<std::string> downloaded = DownloadLatestUpdate(with_credentials, "0.0.2", "Zentiq");
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().message();
  EXPECT_EQ(plain->RequestLines(), (std::vector<std::string>{
                                       "GET " + kDownloadTarget + " HTTP/1.1",
                                       "  Authorization: Basic emVudGlxOnMzY3JldA==",  // zentiq:s3cret
                                       "GET /files/download HTTP/1.1",
                                   }));
  Result<std::string> refused = GetLatestUpdateVersion(with_credentials, kRunning, "Zentiq");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            fmt::format("Get \"{}{}\": stopped after 10 redirects", plain->base_url(), kViewTarget));
  auto escaping = StartSimulator({"--download-redirects", "1", "--redirect-location", "/files/a%zzb"});
  Result<std::string> bad_hop = DownloadLatestUpdate(
      std::string(escaping->base_url()).insert(std::string_view("http://").size(), "zentiq:s3cret@"), "0.0.2",
      "Zentiq");
  ASSERT_FALSE(bad_hop.has_value());
  EXPECT_EQ(bad_hop.error().message(),
            fmt::format("Get \"{0}{1}\": redirect to \"{0}/files/a%zzb\" refused: invalid escape in its path",
                        escaping->base_url(), kDownloadTarget));
}

TEST_F(Download, ReplacesAnEarlierFileOnlyOnceTheNewOneIsComplete) {
  struct Case {
    std::vector<std::string> options;
    std::optional<std::string> error;  // nullopt: succeeds with "new build\n"
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--download-status", "404"}, "0.0.2 update download failed with status code 404"},
      {{"--download-status", "500"}, "0.0.2 update download failed with status code 500"},
      {{"--download-status", "302"}, "0.0.2 update download failed with status code 302"},  // no Location
      {{"--cut-off"}, "Get \"{base}" + kDownloadTarget + "\": transfer closed with "},
  };
  for (bool earlier_file : {true, false}) {
    for (const Case& c : cases) {
      const std::string label = fmt::format("{} {}", earlier_file ? "over an earlier file:" : "no earlier file:",
                                            fmt::join(c.options, " "));
      std::filesystem::remove(AppFile("0.0.2"));
      if (earlier_file) std::ofstream(AppFile("0.0.2"), std::ios::binary) << "old build\n";
      std::vector<std::string> options = {"--download-body", std::string(4096, 'n') + "new build\n"};
      options.insert(options.end(), c.options.begin(), c.options.end());
      auto simulator = StartSimulator(options);

      Result<std::string> instructions = DownloadLatestUpdate(simulator->base_url(), "0.0.2", "Zentiq");
      if (!c.error) {
        ASSERT_TRUE(instructions.has_value()) << label << ": " << instructions.error().message();
        EXPECT_EQ(Read(AppFile("0.0.2")), std::string(4096, 'n') + "new build\n") << label;
        continue;
      }
      ASSERT_FALSE(instructions.has_value()) << label;
      std::string expected = *c.error;
      if (const size_t at = expected.find("{base}"); at != std::string::npos) {
        expected.replace(at, 6, simulator->base_url());
      }
      EXPECT_TRUE(instructions.error().message().starts_with(expected)) << label << ": "
                                                                        << instructions.error().message();
      // No partial file, and the earlier one as it was.
      if (earlier_file) {
        EXPECT_EQ(Files(), std::vector<std::string>{AppFile("0.0.2")}) << label;
        EXPECT_EQ(Read(AppFile("0.0.2")), "old build\n") << label;
      } else {
        EXPECT_TRUE(Files().empty()) << label << ": " << fmt::format("{}", fmt::join(Files(), ", "));
      }
    }
  }
}

TEST_F(Download, RedirectedRequestsUseTheDecodedPathLiterallyAndTheQueryAsWritten) {
  struct Case {
    std::vector<std::string> options;
    std::string target;  // as the last request line carried it
  };
  const Case cases[] = {
      {{"--download-redirects", "1", "--redirect-location", "/files/%7Ezentiq%2Bv%C3%A9%25.exe?x=%41%2F"},
       "/files/~zentiq+v\xC3\xA9%.exe?x=%41%2F"},
      {{"--download-redirects", "1", "--redirect-location", "/files/a%3Fb?c=%3F"}, "/files/a?b?c=%3F"},
      {{"--download-redirects", "10", "--redirect-location", "/files/ten%2Fhops"}, "/files/ten/hops"},
  };
  for (const Case& c : cases) {
    const std::string label = fmt::format("{}", fmt::join(c.options, " "));
    std::vector<std::string> options = {"--echo-target"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    auto simulator = StartSimulator(options);
    Result<std::string> instructions = DownloadLatestUpdate(simulator->base_url(), "0.0.2", "Zentiq");
    ASSERT_TRUE(instructions.has_value()) << label << ": " << instructions.error().message();
    // The simulator answers with the target exactly as it arrived.
    EXPECT_EQ(Read(AppFile("0.0.2")), c.target) << label;
    EXPECT_EQ(simulator->RequestLines().back(), "GET " + c.target + " HTTP/1.1") << label;
  }
}

TEST_F(Download, RefusesRedirectsThatWouldBreakTheRequestLineAndAnEleventh) {
  struct Case {
    std::vector<std::string> options;
    std::string refusal;  // after "Get <url>: "
  };
  const std::string kBreaks = "its decoded target holds a control character or a blank";
  const Case cases[] = {
      {{"--redirect-location", "/files/a%0D%0AX-Injected:%201"}, kBreaks},
      {{"--redirect-location", "/files/a%00b"}, kBreaks},
      {{"--redirect-location", "/files/a%20b"}, kBreaks},
      {{"--redirect-location", "/files/a%09b"}, kBreaks},
      {{"--redirect-location", "/files/a%zzb"}, "invalid escape in its path"},
      {{"--download-redirects", "11"}, "stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    const std::string label = fmt::format("{}", fmt::join(c.options, " "));
    std::vector<std::string> options = {"--download-redirects", "1"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    auto simulator = StartSimulator(options);
    Result<std::string> instructions = DownloadLatestUpdate(simulator->base_url(), "0.0.2", "Zentiq");
    ASSERT_FALSE(instructions.has_value()) << label;
    const std::string& message = instructions.error().message();
    EXPECT_TRUE(message.starts_with(fmt::format("Get \"{}{}\": ", simulator->base_url(), kDownloadTarget)))
        << label << ": " << message;
    EXPECT_TRUE(message.ends_with(c.refusal)) << label << ": " << message;
    for (const std::string& line : simulator->RequestLines()) {
      EXPECT_FALSE(line.starts_with("GET /files/")) << label << ": " << line;
    }
    EXPECT_TRUE(Files().empty()) << label;
  }
}

TEST_F(Download, RefusesVersionNamesThatMakeNoSafeFileNameBeforeAnyRequest) {
#ifdef _WIN32
  const long name_max = 255;  // the longest name on NTFS, FAT32 and exFAT
#else
  const long name_max = ::pathconf(".", _PC_NAME_MAX);
#endif
  ASSERT_GT(name_max, 22);
  const size_t kLongestName = static_cast<size_t>(name_max) - 22;  // the rest for ".<16 hex digits>.part"
  const std::string kTooLong =
      fmt::format("more than {} bytes, the longest name this folder allows less 22 for the download's temporary name",
                  kLongestName);
  struct Case {
    std::string version;
    std::string what;
  };
  const Case cases[] = {
      {"1.2.3-a/b.3", "a path separator"},
      {"1.2.3-a\\b.3", "a path separator"},
      {"1.2.3-..b.3", "\"..\""},
      {"1.2.3-a\x1b]0;x\a.3", "a control character"},
      {"1.2.3-a\x7f.3", "a control character"},
      {"1.2.3-a:b.3", "a character not allowed in file names"},
      {"1.2.3-a*.3", "a character not allowed in file names"},
      {"1.2.3-a\xff.3", "a character that does not print or invalid UTF-8"},
      {"1.2.3-a\xc2\x85.3", "a character that does not print or invalid UTF-8"},  // U+0085 NEXT LINE
      {"1.2.3-" + std::string(255, 'a') + ".3", kTooLong},
      // With the temporary suffix one byte beyond the limit.
      {"1.2.3-" + std::string(kLongestName - AppFile("1.2.3-.3").size() + 1, 'a') + ".3", kTooLong},
  };
  auto simulator = StartSimulator({});
  for (const Case& c : cases) {
    Result<std::string> instructions = DownloadLatestUpdate(simulator->base_url(), c.version, "Zentiq");
    ASSERT_FALSE(instructions.has_value()) << c.version;
    EXPECT_EQ(instructions.error().message(),
              fmt::format("invalid version name {}: the file name {} would hold {}", QuoteText(c.version),
                          QuoteText(AppFile(c.version)), c.what));
  }
  EXPECT_TRUE(simulator->RequestLines().empty());
  EXPECT_TRUE(Files().empty());
}

using StartupOffer = InScratchDirectory;

TEST_F(StartupOffer, AsksOnlyForANewerVersionAndDownloadsOnYes) {
  const std::string question =
      "A new version 0.0.2 is available for download. Do you wish to download it? [Type in any of:  N, Y]\n"
      "N) No\nY) Yes\n";
  const std::string retry = "Your answer is not among those provided. Try Again.\n";
  struct Case {
    std::string label;
    std::string service_version;
    std::deque<std::string> answers;
    std::optional<std::string> error;  // nullopt: the start goes on
    std::string written;
    bool downloaded;
  };
  const Case cases[] = {
      {"same version", std::string(kRunning), {"y"}, std::nullopt, "", false},
      {"older version", "0.0.1-alpha.1", {"y"}, std::nullopt, "", false},
      {"newer, no", "0.0.2", {"n"}, std::nullopt, question, false},
      {"newer, refused answers first", "0.0.2", {"yes", "\ty", "", " N "}, std::nullopt,
       question + retry + question + retry + question + retry + question, false},
      {"newer, end of input", "0.0.2", {}, "EOF", question, false},
      {"newer, yes", "0.0.2", {" y"}, Instructions("0.0.2"), question + "Update Download started.\n", true},
  };
  for (const Case& c : cases) {
    auto simulator = StartSimulator({"--version", c.service_version});
    ScriptedTerminal terminal(c.answers);
    const Status offered = OfferUpdateIfAvailable(terminal, {std::string(kRunning), "Zentiq", simulator->base_url()});
    if (c.error) {
      ASSERT_FALSE(offered.has_value()) << c.label;
      EXPECT_EQ(offered.error().message(), *c.error) << c.label;
    } else {
      EXPECT_TRUE(offered.has_value()) << c.label << ": " << offered.error().message();
    }
    EXPECT_EQ(terminal.written, c.written) << c.label;
    EXPECT_EQ(Files(), c.downloaded ? std::vector<std::string>{AppFile("0.0.2")} : std::vector<std::string>{})
        << c.label;
    const std::vector<std::string> requests = simulator->RequestLines();
    EXPECT_EQ(requests.size(), c.downloaded ? 2u : 1u) << c.label;
  }
}

TEST_F(StartupOffer, EveryFailureOfTheCheckEndsTheStart) {
  testing::ClosedPort closed;
  const std::string closed_url = fmt::format("http://127.0.0.1:{}", closed.port());
  ScriptedTerminal terminal({"y"});
  const Status unreachable = OfferUpdateIfAvailable(terminal, {std::string(kRunning), "Zentiq", closed_url});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message().starts_with("Get \"" + closed_url)) << unreachable.error().message();

  auto failing = StartSimulator({"--view-status", "503"});
  const Status unavailable = OfferUpdateIfAvailable(terminal, {std::string(kRunning), "Zentiq", failing->base_url()});
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().message(), "latest version check failed with status code: 503");

  auto missing = StartSimulator({"--version", "0.0.2", "--download-status", "404"});
  ScriptedTerminal yes({"y"});
  const Status not_found = OfferUpdateIfAvailable(yes, {std::string(kRunning), "Zentiq", missing->base_url()});
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().message(), "0.0.2 update download failed with status code 404");
  EXPECT_TRUE(terminal.written.empty());
}

TEST_F(StartupOffer, TheServicesVersionTextReachesTheTerminalAndTheLogEscaped) {
  // An escape sequence that would clear the screen, and a line feed that
  // would forge a log line of its own.
  const std::string hostile = "0.0.2-x\x1b[2J\n2026/01/01 00:00:00 forged.1";
  const std::string shown = "0.0.2-x\\x1b[2J\\n2026/01/01 00:00:00 forged.1";
  auto simulator = StartSimulator({"--version", hostile});
  ScriptedTerminal terminal({"n"});
  ASSERT_TRUE(OfferUpdateIfAvailable(terminal, {std::string(kRunning), "Zentiq", simulator->base_url()}).has_value());
  EXPECT_TRUE(terminal.written.starts_with("A new version " + shown + " is available for download. Do you wish"))
      << terminal.written;

  testing::CapturedStderr log;
  ASSERT_TRUE(ReportUpdateIfAvailable({std::string(kRunning), "Zentiq", simulator->base_url()}).has_value());
  EXPECT_NE(log.Text().find("\nA new version " + shown + " is available for download\n"), std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Text().find('\x1b'), std::string::npos);
  EXPECT_EQ(log.Count("forged"), 1u);
}

#ifndef _WIN32
TEST_F(StartupOffer, SigintSigtermOrSighupStopTheDownloadAndLeaveNoFile) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string label = strsignal(signal_number);
    // Ten bytes, one every half second: the download is still running when the signal comes.
    auto simulator = StartSimulator({"--version", "0.0.2", "--download-body", "0123456789", "--download-drip", "0.5"});
    ScriptedTerminal terminal({"y"});
    std::thread signaller([&] {
      // Once the first byte is on disk, the download is under way.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (Files().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(::getpid(), signal_number);
    });
    const Status offered = OfferUpdateIfAvailable(terminal, {std::string(kRunning), "Zentiq", simulator->base_url()});
    signaller.join();
    ASSERT_FALSE(offered.has_value()) << label;
    EXPECT_EQ(offered.error().message(),
              fmt::format("Get \"{}{}\": interrupted", simulator->base_url(), kDownloadTarget))
        << label;
    EXPECT_TRUE(Files().empty()) << label << ": " << fmt::format("{}", fmt::join(Files(), ", "));
    // What the signal did before comes back: it would end the process again.
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signal_number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << label;
  }
}

#endif

TEST_F(StartupOffer, WithoutAServiceLogsOneLineAndGoesOn) {
  testing::CapturedStderr log;
  ScriptedTerminal terminal({});
  EXPECT_TRUE(OfferUpdateIfAvailable(terminal, {std::string(kRunning), "Zentiq", ""}).has_value());
  EXPECT_EQ(terminal.written, "");
  const std::string text = log.Text();
  EXPECT_EQ(log.Count("\n"), 1u) << text;
  EXPECT_TRUE(text.ends_with(" no update service is configured: the update check is skipped\n")) << text;
}

using ServiceStart = InScratchDirectory;

TEST_F(ServiceStart, AFailingOrSlowUpdateServiceIsLoggedAndTheStartGoesOn) {
  const Duration saved = updateCheckTimeLimit;
  updateCheckTimeLimit = 2 * kSecond;
  testing::ClosedPort closed;
  const std::string closed_url = fmt::format("http://127.0.0.1:{}", closed.port());
  auto failing = StartSimulator({"--view-status", "503"});
  // {"name": "0.0.2"} a byte every half second: 8 s, were there no limit.
  auto dripping = StartSimulator({"--version", "0.0.2", "--view-drip", "0.5"});
  struct Case {
    std::string base_url;
    std::string logged;  // after "the update check failed, starting the running version: "
  };
  const Case cases[] = {
      {closed_url, fmt::format("Get \"{}{}\": ", closed_url, kViewTarget)},
      {failing->base_url(), "latest version check failed with status code: 503"},
      {dripping->base_url(), fmt::format("Get \"{}{}\": not done within 2s", dripping->base_url(), kViewTarget)},
  };
  for (const Case& c : cases) {
    testing::CapturedStderr log;
    EXPECT_TRUE(ReportUpdateIfAvailable({std::string(kRunning), "Zentiq", c.base_url}).has_value()) << c.base_url;
    EXPECT_NE(log.Text().find(" the update check failed, starting the running version: " + c.logged),
              std::string::npos)
        << log.Text();
  }
  updateCheckTimeLimit = saved;
}

}  // namespace
}  // namespace zentiq
