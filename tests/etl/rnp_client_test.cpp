// Extract against the RNP simulator (tools/rnp_simulator) over real TLS with
// throwaway certificates made by tools/rnp_simulator/make_test_certs.sh.
#include "etl/extraction/rnp_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "etl/record/rnp_time.h"
#include "sample_nominations/sample_nominations.h"
#include "support/rnp_simulator.h"
#include "support/test_platform.h"

namespace zentiq {
namespace {

using testing::Simulator;
using testing::TestCertificates;

// Relative to the "/api" prefix, which the client puts between the origin and the path; UrlOf
// below does the same.
constexpr std::string_view kResource = "/Nominations/GetCrossBorderOverviewValues";
constexpr std::string_view kBusDay = "2021-06-14T22:00:00.000Z";

// The resource path that makes the simulator answer in `mode`.
std::string Sim(std::string_view mode) { return fmt::format("/sim/{}{}", mode, kResource); }

// The members are deliberately not in name order here: icId comes first, while the echo test
// expects busDay first in the JSON sent.
RequestPayload Payload(int64_t ic_id, std::string_view ic_name, std::string_view bus_day) {
  return {{"icId", ic_id},
          {"icName", ic_name},
          {"isOrpAtReceivingEnd", "no"},
          {"nomTypeIds", PayloadValue::List{405, 406, 407}},
          {"busDay", bus_day}};
}
RequestPayload IfaPayload() { return Payload(402, "IFA", kBusDay); }

// What the simulator serves for a day of an interconnector (index into
// sample_nominations::Interconnectors()).
std::string ExpectedBody(size_t interconnector, std::string_view bus_day) {
  // The simulator and this function must generate from the same options, as the tests compare
  // whole bodies. bus_day has to be in the full form with three millisecond digits, the only one
  // ParseTimestamp accepts.
  sample_nominations::Options options;
  options.interconnector = interconnector;
  options.business_day = ParseTimestamp(bus_day).value();
  return sample_nominations::GenerateResponse(options).body;
}

// Shares one set of certificates and one simulator among the tests of the suite. Options() points
// a request at that simulator and trusts the test CA; a test then changes only the option it is
// about.
class RnpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The certificates come first because the simulator is started from their folder.
    certificates_ = new TestCertificates();
    ASSERT_TRUE(certificates_->ok());
    certs_ = certificates_->dir();
    simulator_ = new Simulator(certs_, "server");
    ASSERT_TRUE(simulator_->running());
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the simulator goes before the certificate folder it was started
    // from. The pointers are reset so that nothing stale remains after the suite.
    delete simulator_;
    simulator_ = nullptr;
    delete certificates_;
    certificates_ = nullptr;
  }
  void SetUp() override {
    // Without this check a test would go on to call Options(), whose default argument dereferences
    // simulator_, with a null pointer when the suite's setup had stopped early.
    ASSERT_TRUE(simulator_ != nullptr && simulator_->running()) << "the simulator did not start";
  }

  // Long enough never to fire by accident; short enough that a test which
  // wrongly waits for a stalled peer ends with an error rather than hanging.
  static ExtractOptions Options(const Simulator& simulator = *simulator_) {
    ExtractOptions options;
    options.origin = simulator.origin();
    options.ca_file = (certs_ / "ca.pem").string();
    options.stall_timeout = 60 * kSecond;
    return options;
  }
  static std::string UrlOf(const ExtractOptions& options, std::string_view path) {
    return QuoteText(options.origin + "/api" + std::string(path));
  }

  static inline TestCertificates* certificates_ = nullptr;
  static inline std::filesystem::path certs_;
  static inline Simulator* simulator_ = nullptr;
};

TEST_F(RnpClientTest, ReturnsTheWholeBodyOfA200) {
  Result<std::string> body = Extract(Options(), std::string(kResource), IfaPayload());
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, ExpectedBody(0, kBusDay));
}

TEST_F(RnpClientTest, SendsOneJsonPostWithMembersSortedAndNoProxy) {
  // A proxy from the environment would refuse the connection.
  testing::SetEnv("https_proxy", "http://127.0.0.1:1");
  // Both spellings are set because libcurl reads either one from the environment for https URLs.
  testing::SetEnv("HTTPS_PROXY", "http://127.0.0.1:1");
  Result<std::string> echo = Extract(Options(), Sim("echo"), IfaPayload());
  // Removed before the first assertion, since a failing ASSERT returns at once and would leave the
  // proxy set for later tests.
  testing::UnsetEnv("https_proxy");
  testing::UnsetEnv("HTTPS_PROXY");
  ASSERT_TRUE(echo.has_value()) << echo.error().message();

  EXPECT_TRUE(echo->starts_with("POST /api/sim/echo/Nominations/GetCrossBorderOverviewValues HTTP/1.1\r\n")) << *echo;
  const size_t type = echo->find("\r\nContent-Type: ");
  ASSERT_NE(type, std::string::npos) << *echo;
  EXPECT_TRUE(echo->substr(type).starts_with("\r\nContent-Type: application/json\r\n")) << *echo;
  // `type` is the position of the "\r" before the header name, so type + 3 is just past the "C"
  // and the header already found cannot match again.
  EXPECT_EQ(echo->find("Content-Type", type + 3), std::string::npos) << "one content type only: " << *echo;
  EXPECT_TRUE(echo->ends_with(
      "\r\n\r\n"
      R"({"busDay":"2021-06-14T22:00:00.000Z","icId":402,"icName":"IFA","isOrpAtReceivingEnd":"no",)"
      R"("nomTypeIds":[405,406,407]})"))
      << *echo;
}

TEST_F(RnpClientTest, AnyStatusButExactly200FailsWithTheResourcePath) {
  // 201 and 204 count as failures too, although HTTP classes them as successes.
  struct Case {
    const char* mode;
    int status;
  };
  const Case cases[] = {
      {"status/201", 201},
      {"status/204", 204},
      {"status/404", 404},
      {"status/500", 500},
      // Headers announce a body of 1 GiB that never comes: waiting for it
      // would end in the stall error instead.
      {"stall-body/500", 500},
  };
  for (const Case& c : cases) {
    const std::string path = Sim(c.mode);
    Result<std::string> body = Extract(Options(), path, IfaPayload());
    ASSERT_FALSE(body.has_value()) << c.mode;
    // A status error names only the resource path, without the origin or "/api", unlike the
    // transport errors, which start with "Post" and the full URL.
    EXPECT_EQ(body.error().message(), fmt::format("the request to {} failed with {}", path, c.status));
  }
}

TEST_F(RnpClientTest, A200BodyIsReturnedUninterpreted) {
  // An empty body is a success with an empty string; judging the content is left to the caller.
  Result<std::string> empty = Extract(Options(), Sim("empty"), IfaPayload());
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(*empty, "");

  // The JSON breaks off in the middle of an object, so a client that parsed or validated it could
  // not return it byte for byte.
  Result<std::string> malformed = Extract(Options(), Sim("malformed"), IfaPayload());
  ASSERT_TRUE(malformed.has_value()) << malformed.error().message();
  EXPECT_EQ(*malformed, R"({"crossBorderValues":{"rows":[{"columns":{"businessDay":"2021-06-14T22:00:00.000Z",)");
}

TEST_F(RnpClientTest, FollowsUpToTenRedirectsRepeatingThePost) {
  // The smallest case and the exact limit. The echo shows the request that finally arrived: the
  // counter in the path has run down to 0, the method is still POST and the body is still there.
  for (int hops : {1, 10}) {
    Result<std::string> echo = Extract(Options(), Sim(fmt::format("redirect/{}/echo", hops)), IfaPayload());
    ASSERT_TRUE(echo.has_value()) << hops << ": " << echo.error().message();
    EXPECT_TRUE(echo->starts_with("POST /api/sim/redirect/0/echo/Nominations/GetCrossBorderOverviewValues ")) << *echo;
    EXPECT_TRUE(echo->ends_with(R"(,"nomTypeIds":[405,406,407]})")) << *echo;
  }

  const ExtractOptions options = Options();
  // One hop over the limit. The expected error names the URL first asked for, not the one where
  // following stopped.
  const std::string path = Sim("redirect/11/echo");
  Result<std::string> body = Extract(options, path, IfaPayload());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message(), "Post " + UrlOf(options, path) + ": Maximum (10) redirects followed");
}

TEST_F(RnpClientTest, ARedirectToPlainHttpIsRefused) {
  // The simulator's plain-HTTP listener would echo the request: following
  // the redirect would send the payload in clear and succeed.
  const ExtractOptions options = Options();
  // The second mode passes through https redirects before the plain one, so checking just the
  // first hop would not be enough.
  for (const char* mode : {"redirect-http/echo", "redirect/2/redirect-http/echo"}) {
    Result<std::string> body = Extract(options, Sim(mode), IfaPayload());
    ASSERT_FALSE(body.has_value()) << mode << ": " << *body;
    const std::string& message = body.error().message();
    // The message is matched in two parts because the port of the plain-HTTP listener, which
    // stands between them, is not known here.
    EXPECT_TRUE(message.starts_with("Post " + UrlOf(options, Sim(mode)) + ": redirect to \"http://127.0.0.1:"))
        << message;
    EXPECT_TRUE(message.ends_with("/api/sim/echo/Nominations/GetCrossBorderOverviewValues\" refused: "
                                  "only https URLs are followed"))
        << message;
  }
}

TEST_F(RnpClientTest, TheBodyIsCappedOnceDecoded) {
  struct Case {
    const char* mode;
    size_t cap;
    std::optional<size_t> size;  // nullopt: fails with the cap's error
    const char* cap_text;
  };
  // The cap is inclusive: with a cap of 1000 a body of 1000 bytes passes and 1001 fails. Likewise
  // 2 << 20 is 2097152, so 2097153 is one byte too many. The error gives 1000 as bytes but 2 << 20
  // as "2 MiB".
  const Case cases[] = {
      {"size/1000", 1000, 1000, ""},
      {"size/1001", 1000, std::nullopt, "1000 bytes"},
      {"size/2097152", 2 << 20, 2 << 20, ""},
      {"size/2097153", 2 << 20, std::nullopt, "2 MiB"},
      // A gzip body is counted as it inflates, not as it travels: 1 MiB
      // passes, 80 MiB from 80 KB on the wire stops at the default cap.
      {"gzip-bomb/1", http::kMaxBodyBytes, 1 << 20, ""},
      {"gzip-bomb/80", http::kMaxBodyBytes, std::nullopt, "64 MiB"},
  };
  for (const Case& c : cases) {
    ExtractOptions options = Options();
    options.max_body_bytes = c.cap;
    Result<std::string> body = Extract(options, Sim(c.mode), IfaPayload());
    if (c.size) {
      ASSERT_TRUE(body.has_value()) << c.mode << ": " << body.error().message();
      EXPECT_EQ(body->size(), *c.size) << c.mode;
      // The served bodies consist of spaces only, so this checks the content as well as the
      // length, for the inflated gzip body too.
      EXPECT_EQ(body->find_first_not_of(' '), std::string::npos) << c.mode;
    } else {
      ASSERT_FALSE(body.has_value()) << c.mode;
      EXPECT_EQ(body.error().message(),
                fmt::format("Post {}: the response body is larger than {}", UrlOf(options, Sim(c.mode)), c.cap_text));
    }
  }
}

TEST_F(RnpClientTest, CertificatesMustBeTrustedAndNameTheHost) {
  // Two more servers beside the shared one, each started with a different certificate from the
  // same folder. They must outlive `cases`, which holds references to them.
  Simulator untrusted(certs_, "untrusted");
  Simulator wrong_host(certs_, "wrong_host");
  ASSERT_TRUE(untrusted.running() && wrong_host.running());
  struct Case {
    const char* label;
    const Simulator& server;
    std::string ca_file;
    bool succeeds;
  };
  // Pairs of rows use the same server and differ only in ca_file, so the outcome hangs on trust
  // alone. An empty ca_file selects the system trust store, which does not know the throwaway CA.
  // The wrong_host row fails although its CA is the trusted one.
  const Case cases[] = {
      {"self-signed", untrusted, (certs_ / "ca.pem").string(), false},
      {"self-signed, itself trusted", untrusted, (certs_ / "untrusted.pem").string(), true},
      {"signed for another host", wrong_host, (certs_ / "ca.pem").string(), false},
      {"test CA, system trust store", *simulator_, "", false},
      {"test CA trusted", *simulator_, (certs_ / "ca.pem").string(), true},
  };
  for (const Case& c : cases) {
    // Takes the origin from the row's server; the CA file set by Options() is then replaced.
    ExtractOptions options = Options(c.server);
    options.ca_file = c.ca_file;
    Result<std::string> echo = Extract(options, Sim("echo"), IfaPayload());
    EXPECT_EQ(echo.has_value(), c.succeeds) << c.label;
    if (!echo) {
      EXPECT_TRUE(echo.error().message().starts_with("Post " + UrlOf(options, Sim("echo")) + ": "))
          << c.label << ": " << echo.error().message();
    }
  }
}

TEST_F(RnpClientTest, TransportFailuresGiveTheClientsError) {
  testing::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);

  struct Case {
    std::string origin;
    std::string path;
    const char* detail;  // part of the client's text
  };
  // The rows fail at different stages: nobody listens on the closed port, 99999 is above the
  // highest port number 65535, ftp is not a scheme the client accepts, and the last breaks off
  // during the body.
  const Case cases[] = {
      {fmt::format("https://127.0.0.1:{}", closed.port()), std::string(kResource), "Failed to connect"},
      {"https://127.0.0.1:99999", std::string(kResource), "bad/illegal format"},
      {"ftp://127.0.0.1", std::string(kResource), "not supported"},
      // The body of a 200 ends early.
      {Options().origin, Sim("truncated"), "bytes remaining"},
  };
  for (const Case& c : cases) {
    ExtractOptions options = Options();
    options.origin = c.origin;
    Result<std::string> body = Extract(options, c.path, IfaPayload());
    ASSERT_FALSE(body.has_value()) << c.origin << c.path;
    const std::string& message = body.error().message();
    EXPECT_TRUE(message.starts_with("Post " + UrlOf(options, c.path) + ": ")) << message;
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
  }
}

TEST_F(RnpClientTest, AnUnencodablePayloadIsNotSent) {
  RequestPayload payload = IfaPayload();
  // JSON has no notation for NaN, so encoding has to fail.
  payload["flow"] = std::nan("");
  ExtractOptions options = Options();
  options.origin = "https://127.0.0.1:1";  // a request would fail to connect
  Result<std::string> body = Extract(options, std::string(kResource), payload);
  ASSERT_FALSE(body.has_value());
  // The exact text, without a "Post ..." prefix, shows that the encoding error came before any
  // attempt to connect.
  EXPECT_EQ(body.error().message(), "unsupported value: NaN");
}

TEST_F(RnpClientTest, AStalledPeerFailsAfterTheStallLimit) {
  // One peer goes silent without a usable answer, the other after the headers of a 200, so the
  // limit must hold in both phases of a transfer.
  for (const char* mode : {"stall", "stall-body/200"}) {
    ExtractOptions options = Options();
    // Replaces the fixture's 60 seconds to keep the test short; the limit reappears in the error
    // as "1s".
    options.stall_timeout = kSecond;
    Result<std::string> body = Extract(options, Sim(mode), IfaPayload());
    ASSERT_FALSE(body.has_value()) << mode;
    EXPECT_EQ(body.error().message(), "Post " + UrlOf(options, Sim(mode)) + ": no data moved for 1s");
  }
}

TEST_F(RnpClientTest, ASlowButSteadyTransferIsNotCutOff) {
  // Ten pieces 400 ms apart: the whole transfer outlasts the stall limit,
  // no single pause comes near it.
  ExtractOptions options = Options();
  // The nine pauses between ten pieces add up to 3.6 s, above the limit of 2 s, while each pause
  // is a fifth of it. A limit on the total time would fail here.
  options.stall_timeout = 2 * kSecond;
  Result<std::string> body = Extract(options, Sim("trickle/400"), IfaPayload());
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(*body, ExpectedBody(0, kBusDay));
}

TEST_F(RnpClientTest, AConnectionThatIsNeverEstablishedTimesOut) {
  // The kernel completes the TCP handshake for the backlog, but nobody
  // accepts, so the TLS handshake never gets an answer.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is still zero, so the kernel picks a free one; getsockname below reads
  // back which.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  ExtractOptions options = Options();
  options.origin = fmt::format("https://127.0.0.1:{}", ntohs(address.sin_port));
  // Only the connect limit is shortened. The stall limit stays at 60 seconds, so a quick failure
  // has to come from this one, which therefore must cover the TLS handshake as well as TCP.
  options.connect_timeout = kSecond;
  Result<std::string> body = Extract(options, std::string(kResource), IfaPayload());
  ::close(listener);
  // The listener is already closed, so a failure from here on does not leak the descriptor.
  ASSERT_FALSE(body.has_value());
  const std::string& message = body.error().message();
  EXPECT_TRUE(message.starts_with("Post " + UrlOf(options, kResource) + ": ")) << message;
  // libcurl says "SSL connection timeout" or "Connection timed out after ...".
  EXPECT_TRUE(message.find("timeout") != std::string::npos || message.find("timed out") != std::string::npos)
      << message;
}

TEST_F(RnpClientTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  struct Request {
    int64_t ic_id;
    const char* ic_name;
    size_t interconnector;
  };
  // `interconnector` is the index ExpectedBody needs for the same ic_id; a mismatched pair would
  // look like a mixed-up answer.
  const Request requests[] = {{402, "IFA", 0}, {404, "IFA2", 1}, {401, "BritNed", 2}, {403, "Nemo Link", 3}};
  const char* days[] = {"2021-06-13T22:00:00.000Z", "2021-06-14T22:00:00.000Z", "2021-06-15T22:00:00.000Z"};

  // One list per thread, so the threads write to separate elements and need no lock.
  std::vector<std::string> failures[std::size(requests)];
  std::vector<std::thread> threads;
  for (size_t r = 0; r < std::size(requests); ++r) {
    // `r` is copied because the loop changes it while the threads run. The rest is captured by
    // reference and stays alive until the joins below.
    threads.emplace_back([&, r] {
      for (const char* day : days) {
        const Request& q = requests[r];
        Result<std::string> body = Extract(Options(), std::string(kResource), Payload(q.ic_id, q.ic_name, day));
        if (!body) {
          failures[r].push_back(body.error().message());
        } else if (*body != ExpectedBody(q.interconnector, day)) {
          failures[r].push_back(fmt::format("{} {}: another body", q.ic_name, day));
        }
      }
    });
  }
  // Joining comes before reading `failures`: until then the threads may still be appending to it.
  for (std::thread& t : threads) t.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << fmt::format("{}", fmt::join(f, "; "));
}

}  // namespace
}  // namespace zentiq
