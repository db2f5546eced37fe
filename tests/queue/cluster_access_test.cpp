// Credentials and TLS towards the cluster: the credentials file's forms,
// and a real nats-server that asks for a password or a token over TLS.
#include "queue/jetstream/cluster_access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "queue/jetstream/jetstream_queue.h"
#include "support/file_access.h"
#include "support/nats_server.h"
#include "support/rnp_simulator.h"

namespace zentiq {
namespace {

using Kind = ClusterCredentials::Kind;

// One message covers every refused form. It names the file, here "creds" as passed to the parser,
// and none of its content, so the comparison below also shows that no secret is repeated.
constexpr char kMalformed[] =
    "queue credentials file \"creds\": expected a NATS credentials file, the lines \"user NAME\" and \"password "
    "SECRET\", or one line \"token SECRET\"";

TEST(ClusterAccessTest, TheCredentialsFileTakesThreeFormsAndNamesNoSecretWhenWrong) {
  struct Case {
    std::string content;
    std::optional<Kind> kind;  // std::nullopt: refused
    std::string user, password, token;
  };
  // The second case mixes a comment, a blank line, CRLF endings and the password before the user;
  // the password keeps its inner blank, "with blanks". The refused ones lack a part, mix the two
  // forms, repeat a line or leave the secret empty.
  const std::vector<Case> cases = {
      {"user zentiq\npassword s3cret\n", Kind::kUserAndPassword, "zentiq", "s3cret", ""},
      {"# the daemons' login\r\n\r\npassword with blanks\r\nuser zentiq\r\n", Kind::kUserAndPassword, "zentiq",
       "with blanks", ""},
      {"token s3cret", Kind::kToken, "", "", "s3cret"},
      {"-----BEGIN NATS USER JWT-----\neyJ0\n------END NATS USER JWT------\n", Kind::kCredentialsFile, "", "", ""},
      {"", std::nullopt},
      {"user zentiq\n", std::nullopt},
      {"password s3cret\n", std::nullopt},
      {"user zentiq\npassword s3cret\ntoken s3cret\n", std::nullopt},
      {"token s3cret\ntoken s3cret2\n", std::nullopt},
      {"token\n", std::nullopt},
      {"token \n", std::nullopt},
      {"s3cret\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Result<ClusterCredentials> parsed = ParseClusterCredentials("creds", c.content);
    if (!c.kind) {
      // A failed ASSERT ends the whole test, so later cases do not run; it is needed because the
      // next line reads the error, which a parsed value lacks.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), kMalformed);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->kind, *c.kind);
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->token, c.token);
    // For this form the parser hands on the file's name and leaves user, password and token empty.
    if (*c.kind == Kind::kCredentialsFile) {
      EXPECT_EQ(parsed->credentials_file, "creds");
    }
  }
}

TEST(ClusterAccessTest, SecretFilesOthersMayReadAndHalfAClientCertificateAreRefused) {
  const std::filesystem::path dir = testing::TestTempDirectory() / "zentiq-cluster-access";
  std::filesystem::create_directories(dir);
  const std::string creds = (dir / "creds").string();
  // The temporary stream closes at the end of this statement, so the content is on file before it
  // is loaded.
  std::ofstream(creds) << "token s3cret\n";
  // The same content is refused while others may read it and accepted once only the owner may, so
  // access alone decides.
  ASSERT_TRUE(testing::SetFileAccess(creds, false));
  Result<ClusterCredentials> open_to_all = LoadClusterCredentials(creds);
  ASSERT_FALSE(open_to_all.has_value());
  EXPECT_EQ(open_to_all.error().message(), "queue credentials file " + QuoteText(creds) +
                                               " has group or world access; permissions should be u=rw (0600) "
                                               "or less");
  ASSERT_TRUE(testing::SetFileAccess(creds, true));
  Result<ClusterCredentials> private_to_owner = LoadClusterCredentials(creds);
  ASSERT_TRUE(private_to_owner.has_value()) << private_to_owner.error().message();
  EXPECT_EQ(private_to_owner->token, "s3cret");

  // With a certificate path and an empty key path, the error is about the pair.
  Result<ClusterTls> half = LoadClusterTls(false, "", creds, "");
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().message(), "--queuecert and --queuekey go together");
  Result<ClusterTls> missing_ca = LoadClusterTls(false, (dir / "none.pem").string(), "", "");
  ASSERT_FALSE(missing_ca.has_value());
  EXPECT_EQ(missing_ca.error().message(), "queue CA file \"" + (dir / "none.pem").string() +
                                              "\": No such file or directory");
  EXPECT_TRUE(LoadClusterTls(true, "", "", "").value().required) << "tls:// URLs ask for TLS";
  std::filesystem::remove_all(dir);
}

// A node that asks for a password over TLS with the test CA's certificate,
// and one that asks for a token without TLS.
class ClusterAccessServerTest : public ::testing::Test {
 protected:
  // The certificates come first because the password server's configuration names their files.
  // Both servers serve every case of the suite.
  static void SetUpTestSuite() {
    certificates_ = new testing::TestCertificates();
    const std::string dir = testing::PeerPath(certificates_->dir());
    password_server_ = new testing::NatsServer(
        "authorization { user: zentiq, password: \"p4ss w0rd\" }\n"
        "tls { cert_file: \"" + dir + "/server.pem\", key_file: \"" + dir + "/server.key\", timeout: 2 }\n");
    token_server_ = new testing::NatsServer("authorization { token: \"t0ken\" }\n");
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the servers end before the certificate folder they were given is
    // removed.
    delete token_server_;
    delete password_server_;
    delete certificates_;
  }

  static ClusterCredentials Password(std::string password) {
    ClusterCredentials credentials;
    credentials.kind = Kind::kUserAndPassword;
    credentials.user = "zentiq";
    credentials.password = std::move(password);
    return credentials;
  }
  static ClusterCredentials Token(std::string token) {
    ClusterCredentials credentials;
    credentials.kind = Kind::kToken;
    credentials.token = std::move(token);
    return credentials;
  }
  static ClusterTls TrustingTheTestCa() {
    ClusterTls tls = LoadClusterTls(false, certificates_->ca_file(), "", "").value();
    return tls;
  }

  // Opens a queue on `server` with the given access; the queue's error or
  // a publish's.
  static Status OpenAndPublish(const testing::NatsServer& server, ClusterCredentials credentials, ClusterTls tls) {
    // Every call gets a stream and subjects of its own, ACCESS1 with access1, then ACCESS2 with
    // access2. The servers outlive the call, and JetStream refuses a second stream with
    // overlapping subjects.
    static int stream_number = 0;
    JetStreamSettings settings;
    settings.servers = {server.url()};
    settings.stream = "ACCESS" + std::to_string(++stream_number);
    settings.subject_prefix = "access" + std::to_string(stream_number);
    settings.message_types = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a"});
    settings.request_timeout = 2 * kSecond;
    settings.publish_deadline = 2 * kSecond;
    settings.credentials = std::move(credentials);
    settings.tls = std::move(tls);
    JetStreamQueue queue(std::move(settings));
    // A refusal may come from Open or from Publish; the caller sees the first error either way.
    if (Status opened = queue.Open(); !opened) return opened;
    Status published = queue.Publish("a", "batch", "batch 1");
    (void)queue.Close();
    // The publish decides the outcome; the result of closing is dropped.
    return published;
  }

  // Pointers, so that the servers start in SetUpTestSuite and not during static initialization.
  static testing::TestCertificates* certificates_;
  static testing::NatsServer* password_server_;
  static testing::NatsServer* token_server_;
};
testing::TestCertificates* ClusterAccessServerTest::certificates_ = nullptr;
testing::NatsServer* ClusterAccessServerTest::password_server_ = nullptr;
testing::NatsServer* ClusterAccessServerTest::token_server_ = nullptr;

TEST_F(ClusterAccessServerTest, OnlyTheRightSecretOverATrustedConnectionGetsIn) {
  ASSERT_TRUE(certificates_->ok());
  struct Case {
    const char* name;
    const testing::NatsServer* server;
    ClusterCredentials credentials;
    ClusterTls tls;
    bool admitted;
    const char* reason = "";  // for the refused: what the error names
  };
  // The server pointers are read here, in the test body, because they are null until
  // SetUpTestSuite has run. Each refused row differs from the admitted row of its server in one
  // argument, the credentials or the TLS settings, so that argument is what causes the refusal.
  const std::vector<Case> cases = {
      {"password over TLS", password_server_, Password("p4ss w0rd"), TrustingTheTestCa(), true},
      {"wrong password", password_server_, Password("guess"), TrustingTheTestCa(), false, "Authorization Violation"},
      {"no password", password_server_, {}, TrustingTheTestCa(), false, "Authorization Violation"},
      {"a CA that did not sign the node", password_server_, Password("p4ss w0rd"),
       LoadClusterTls(true, "", "", "").value(), false, "SSL handshake error: "},
      {"plain to a TLS node, which asks for TLS", password_server_, Password("p4ss w0rd"), {}, false,
       "SSL handshake error: "},
      {"token", token_server_, Token("t0ken"), {}, true},
      {"wrong token", token_server_, Token("guess"), {}, false, "Authorization Violation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status outcome = OpenAndPublish(*c.server, c.credentials, c.tls);
    if (c.admitted) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    // The message must begin with the prefix and go on with the row's reason, for example "error
    // connecting to the cluster: Authorization Violation". What follows "SSL handshake error: " is
    // left open.
    EXPECT_TRUE(outcome.error().message().starts_with(std::string("error connecting to the cluster: ") + c.reason))
        << outcome.error().message();
    // Every refused row is searched for all three secrets, the wrong guess included: a mistyped
    // password can be close to the real one.
    for (const char* secret : {"p4ss w0rd", "t0ken", "guess"}) {
      EXPECT_EQ(outcome.error().message().find(secret), std::string::npos) << outcome.error().message();
    }
  }
}

}  // namespace
}  // namespace zentiq
