// What subscribers must show before they are served, as the command line
// configures it: their token (SubscriberTokens) and TLS on the server's
// port. Both are optional; neither set means the plain protocol without a
// token.
//
// Thread safety: loaded once at start, then shared read-only with the
// server (SubscriberTokens is itself thread-safe).
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "server/subscriber_tokens.h"

namespace boost::asio::ssl {
class context;
}

namespace zentiq {

struct SubscriberSecurity {
  std::shared_ptr<SubscriberTokens> tokens;         // nullptr: no token is asked for
  std::shared_ptr<boost::asio::ssl::context> tls;   // nullptr: plain HTTP and WebSocket
};

// Loads the token file (when `tokenFile` is not empty) and the TLS
// certificate chain and key (when both are given; TLS 1.2 and later, the
// system's OpenSSL defaults otherwise). Errors:
//   the errors of SubscriberTokens::Load()
//   "--tlscert and --tlskey go together: give both or neither"
//   TLS certificate file "<path>": <OpenSSL's reason>
//   the errors of ReadPrivateFile() for "TLS key file" (a key that group or
//     others may read is refused)
//   TLS key file "<path>": <OpenSSL's reason>   (not a key, or not the
//     certificate's key)
Result<SubscriberSecurity> LoadSubscriberSecurity(const std::string& tokenFile, const std::string& tlsCert,
                                                  const std::string& tlsKey);

}  // namespace zentiq
