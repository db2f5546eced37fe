// The checks of a subscriber's WebSocket opening request, apart from any
// I/O: which subscriber and message types it names, and whether it may be
// upgraded or must be refused, with which status and text.
//
// The server validates every request itself, in a fixed order, and hands
// only requests that passed to the WebSocket library, whose own refusals
// differ in order, status and headers and so never reach a client.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace zentiq {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The first value of `key` in the request target's query, decoded as forms
// are ("+" is a blank, percent escapes resolved); std::nullopt when the key
// is absent. Pairs whose escapes are malformed are skipped.
std::optional<std::string> FirstQueryValue(std::string_view target, std::string_view key);

// The message types a `messageTypes` value asks for: blanks and tabs
// (and other ASCII white space) removed at both ends; nothing left means the
// empty list (every type); otherwise the pieces between commas, untrimmed,
// empty pieces included.
std::vector<std::string> ParseMessageTypes(std::string_view value);

// What an opening request that passed the checks asks for.
struct UpgradeToSubscriber {
  std::string subscriberId;
  std::vector<std::string> messageTypes;
  bool acknowledgements = false;  // AsksForAcknowledgements()
  // The SHA-256 of the subscriber's token, when the server asks for one.
  std::array<unsigned char, 32> token_hash{};
};

// Why an opening request is not upgraded.
struct Refusal {
  unsigned status = 400;
  // The reply's text (without the final line feed).
  std::string text;
  // Refusals of the WebSocket handshake carry "Sec-Websocket-Version: 13".
  bool names_websocket_version = false;
  // What the log line "websocket upgrade error: %s" says; empty for the
  // refusal of a missing subscriber id, which is not logged.
  std::string reason;
};

// The longest subscriber id the server takes, in bytes after decoding: an
// id is stored with every message published to its types.
inline constexpr size_t kMaxSubscriberIdBytes = 256;

// The WebSocket subprotocol in which the subscriber acknowledges each
// message itself (see SubscriberConnection).
inline constexpr std::string_view kAcknowledgementProtocol = "zentiq-ack";

// Whether any "Sec-WebSocket-Protocol" line of the request lists
// kAcknowledgementProtocol (compared exactly, as subprotocol names are).
bool AsksForAcknowledgements(const HttpRequest& request);

// Whether the request asks for a WebSocket: its "Upgrade" header holds the
// token websocket.
bool AsksForWebSocket(const HttpRequest& request);

// The path of the request target, without its query.
std::string_view TargetPath(std::string_view target);

// Checks, in this order, and the first that fails decides:
//   1. a subscriberId in the query, not empty      else 400 "subscriberId not specified"
//      at most kMaxSubscriberIdBytes long          else 400 "subscriberId too long",
//                                                   logged with its length
//   2. "Connection" holds the token upgrade        else 400
//   3. "Upgrade" holds the token websocket         else 400
//   4. the method is GET                           else 405
//   5. "Sec-Websocket-Version" is 13               else 400
//   6. the origin rule (below)                     else 403
//   7. "Sec-Websocket-Key" is present, not blank   else 400
// Refusals 2 to 7 have the status's reason phrase as their text. Tokens are
// compared without regard to ASCII letter case, across every line of the
// header. The origin rule: no "Origin" header, or one that parses as a URL
// whose host (with port, if any) equals the "Host" header, ignoring ASCII
// letter case.
std::optional<Refusal> CheckOpeningRequest(const HttpRequest& request);

// A request that passed CheckOpeningRequest() but that the WebSocket
// library cannot accept as it is (a key longer than the 24 characters of
// a standard one); the server answers 500 "Websocket connection failed".
// Returns the log reason, or std::nullopt when the library accepts it.
std::optional<std::string> CheckLibraryLimits(const HttpRequest& request);

// The request as the WebSocket library checks it: HTTP/1.1, GET of "/",
// Host "localhost", the two upgrade headers, version 13 and the request's
// key (at most 24 characters, see CheckLibraryLimits()). Every check
// of the request was already made by CheckOpeningRequest(); this copy only
// keeps the library from making different ones.
HttpRequest NormalisedOpeningRequest(const HttpRequest& request);

}  // namespace zentiq
