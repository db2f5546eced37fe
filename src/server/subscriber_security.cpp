/*
 * Builds a SubscriberSecurity from up to three paths: the token table first, then a TLS server
 * context, each left null when its path is empty. LoadTls loads the certificate chain, then the
 * key, and last checks that they belong together, which needs both in place. The first failure
 * ends the load with an error, so a caller never gets a partly filled result.
 */
#include "server/subscriber_security.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "core/duration.h"
#include "core/private_file.h"

namespace zentiq {
namespace {

// Far more than any private key in PEM.
constexpr size_t kLargestKeyFile = 1024 * 1024;

// Takes the text before emptying this thread's OpenSSL error queue, so that a later OpenSSL call
// does not find a stale error there.
std::string OpenSslReason(const boost::system::error_code& error) {
  std::string reason = error.message();
  ERR_clear_error();
  return reason;
}

Result<std::shared_ptr<boost::asio::ssl::context>> LoadTls(const std::string& certFile, const std::string& keyFile) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // An idle connection gives its record buffers back to the allocator.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code error;
  context->use_certificate_chain_file(certFile, error);
  if (error) return Failf("TLS certificate file {}: {}", QuoteText(certFile), OpenSslReason(error));
  // The key is read with the checks of every secret file; OpenSSL gets its bytes.
  Result<std::string> key = ReadPrivateFile(keyFile, "TLS key file", kLargestKeyFile);
  if (!key) return Fail(key.error());
  context->use_private_key(boost::asio::buffer(*key), ssl::context::pem, error);
  // Wiped only after OpenSSL has parsed the buffer, which refers to these bytes without a copy,
  // and before the error check, so that both outcomes wipe it.
  OPENSSL_cleanse(key->data(), key->size());
  if (error) return Failf("TLS key file {}: {}", QuoteText(keyFile), OpenSslReason(error));
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Failf("TLS key file {}: the key does not belong to the certificate", QuoteText(keyFile));
  }
  return context;
}

}  // namespace

Result<SubscriberSecurity> LoadSubscriberSecurity(const std::string& tokenFile, const std::string& tlsCert,
                                                  const std::string& tlsKey) {
  SubscriberSecurity security;
  // True when exactly one path is given, so the test of tlsCert below also vouches for tlsKey.
  if (tlsCert.empty() != tlsKey.empty()) return Fail("--tlscert and --tlskey go together: give both or neither");
  if (!tokenFile.empty()) {
    Result<std::unique_ptr<SubscriberTokens>> tokens = SubscriberTokens::Load(tokenFile);
    if (!tokens) return Fail(tokens.error());
    security.tokens = std::move(*tokens);
  }
  if (!tlsCert.empty()) {
    Result<std::shared_ptr<boost::asio::ssl::context>> tls = LoadTls(tlsCert, tlsKey);
    if (!tls) return Fail(tls.error());
    security.tls = std::move(*tls);
  }
  return security;
}

}  // namespace zentiq
