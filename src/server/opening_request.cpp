/*
 * Decides from a parsed HTTP request alone whether it may become a WebSocket subscription.
 * CheckOpeningRequest() returns the first refusal that applies; a request that passes it can still
 * fail CheckLibraryLimits(), and NormalisedOpeningRequest() builds the fixed copy that carries
 * over only the client's key. The header checks rest on AnyHeaderToken() and FirstHeader(), whose
 * views point into the request, so it must outlive them. No function keeps state between calls.
 */
#include "server/opening_request.h"

#include <boost/beast/http/rfc7230.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "core/ascii.h"
#include "core/utf8.h"

namespace zentiq {
namespace {

namespace http = boost::beast::http;

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The zero-width U+200B falls just outside this range and is kept.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  // Leading: decode forward; trailing: step back over whole sequences.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!IsUnicodeSpace(utf8::Decode(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  // Each round drops one whole character: for U+3000, bytes E3 80 80, `start` steps back over the
  // two continuation bytes to E3 before decoding.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t pos = start;
    const char32_t c = utf8::Decode(text, pos);
    // A decode that does not end exactly at `end` means the tail is not one whole sequence, so
    // trimming stops there.
    if (pos != end || !IsUnicodeSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether any line of header `name` lists a value among its comma-separated
// values for which `matches` holds.
template <typename Matches>
bool AnyHeaderToken(const HttpRequest& request, http::field name, Matches matches) {
  auto [first, last] = request.base().equal_range(name);
  for (auto it = first; it != last; ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      const size_t comma = value.find(',');
      if (matches(TrimBlanks(value.substr(0, comma)))) return true;
      // The last piece has no comma; npos + 1 wraps to 0, so without this break the loop would
      // test the same piece forever.
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool HeaderHasToken(const HttpRequest& request, http::field name, std::string_view token) {
  // `token` is lower case.
  return AnyHeaderToken(request, name, [token](std::string_view value) { return EqualsIgnoringAsciiCase(value, token); });
}

std::optional<std::string_view> FirstHeader(const HttpRequest& request, http::field name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value());
}

bool OriginAllowed(const HttpRequest& request) {
  const std::optional<std::string_view> origin = FirstHeader(request, http::field::origin);
  if (!origin) return true;
  const auto url = boost::urls::parse_uri(*origin);
  // An opaque origin, sent as "null", has no scheme, so it fails to parse and is refused here.
  if (!url) return false;
  const std::string_view host = FirstHeader(request, http::field::host).value_or("");
  // The scheme is ignored and no default port is filled in: an origin of a.example with port 443
  // written out does not match the Host "a.example".
  return SameIgnoringAsciiCase(url->encoded_host_and_port(), host);
}

// The status alone picks the client's text, so 405 gives "Method Not Allowed"; the detail in
// `reason` stays out of it.
Refusal HandshakeRefusal(http::status status, std::string reason) {
  return Refusal{static_cast<unsigned>(status), std::string(http::obsolete_reason(status)), true,
                 std::move(reason)};
}

// The key of a standard opening request is 16 random bytes in base64.
constexpr size_t kLibraryKeyLimit = 24;

}  // namespace

std::optional<std::string> FirstQueryValue(std::string_view target, std::string_view key) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const size_t equals = pair.find('=');
    const auto raw_key = boost::urls::make_pct_string_view(pair.substr(0, equals));
    const auto raw_value = boost::urls::make_pct_string_view(
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    // Keys are compared after decoding: "subscriber%49d=a+b" matches subscriberId and gives "a b".
    // A key without "=" has an empty value, and the first match ends the search even when its
    // value is empty.
    if (!pair.empty() && raw_key && raw_value && raw_key->decode(form) == key) return raw_value->decode(form);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool AsksForAcknowledgements(const HttpRequest& request) {
  // Subprotocol names are compared exactly.
  return AnyHeaderToken(request, http::field::sec_websocket_protocol,
                        [](std::string_view value) { return value == kAcknowledgementProtocol; });
}

bool AsksForWebSocket(const HttpRequest& request) {
  return HeaderHasToken(request, http::field::upgrade, "websocket");
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::vector<std::string> ParseMessageTypes(std::string_view value) {
  std::vector<std::string> types;
  value = TrimSpace(value);
  if (value.empty()) return types;
  while (true) {
    const size_t comma = value.find(',');
    // The piece is stored before the test for the end, so "a,,b," gives four entries: "a", "", "b"
    // and "".
    types.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) return types;
    value.remove_prefix(comma + 1);
  }
}

std::optional<Refusal> CheckOpeningRequest(const HttpRequest& request) {
  const std::optional<std::string> subscriberId = FirstQueryValue(request.target(), "subscriberId");
  if (!subscriberId || subscriberId->empty()) return Refusal{400, "subscriberId not specified", false, ""};
  // The size is taken after decoding, so "%41" counts as one byte; 256 bytes pass and 257 are
  // refused.
  if (subscriberId->size() > kMaxSubscriberIdBytes) {
    return Refusal{400, "subscriberId too long", false,
                   "subscriberId too long (" + std::to_string(subscriberId->size()) + " bytes)"};
  }

  if (!HeaderHasToken(request, http::field::connection, "upgrade")) {
    return HandshakeRefusal(http::status::bad_request, "'upgrade' token not found in 'Connection' header");
  }
  if (!HeaderHasToken(request, http::field::upgrade, "websocket")) {
    return HandshakeRefusal(http::status::bad_request, "'websocket' token not found in 'Upgrade' header");
  }
  if (request.method() != http::verb::get) {
    return HandshakeRefusal(http::status::method_not_allowed, "request method is not GET");
  }
  // A missing header is std::nullopt, which compares unequal to "13" and so is refused as well.
  if (FirstHeader(request, http::field::sec_websocket_version) != "13") {
    return HandshakeRefusal(http::status::bad_request, "unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  if (!OriginAllowed(request)) {
    return HandshakeRefusal(http::status::forbidden, "request origin not allowed: the 'Origin' host is not the 'Host' header");
  }
  // A missing key becomes an empty view, so absent and blank fail the same test; whether the key
  // is valid base64 is not checked here.
  if (TrimBlanks(FirstHeader(request, http::field::sec_websocket_key).value_or("")).empty()) {
    return HandshakeRefusal(http::status::bad_request, "'Sec-WebSocket-Key' header is missing or blank");
  }
  return std::nullopt;
}

std::optional<std::string> CheckLibraryLimits(const HttpRequest& request) {
  const std::string_view key = FirstHeader(request, http::field::sec_websocket_key).value_or("");
  // Sixteen bytes fill six base64 groups of four characters, hence 24; a shorter key passes.
  if (key.size() > kLibraryKeyLimit) {
    return "'Sec-WebSocket-Key' header is longer than " + std::to_string(kLibraryKeyLimit) + " characters";
  }
  return std::nullopt;
}

HttpRequest NormalisedOpeningRequest(const HttpRequest& request) {
  HttpRequest normalised;
  normalised.version(11);
  normalised.method(http::verb::get);
  // The query was read already; the library sees a short request, which
  // must fit its read buffer together with any bytes that followed it.
  normalised.target("/");
  normalised.set(http::field::host, "localhost");
  normalised.set(http::field::connection, "upgrade");
  normalised.set(http::field::upgrade, "websocket");
  normalised.set(http::field::sec_websocket_version, "13");
  // The accept value in the 101 reply is derived from this key, so a substitute would make the
  // client reject the upgrade.
  normalised.set(http::field::sec_websocket_key, FirstHeader(request, http::field::sec_websocket_key).value_or(""));
  return normalised;
}

}  // namespace zentiq
