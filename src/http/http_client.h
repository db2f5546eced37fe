// Outbound HTTP(S) requests over libcurl: the one HTTP client of the program,
// used by the RNP client and by the update service.
//
// Every call has a client of its own: a fresh connection per request that
// is closed at the end and never reused, HTTP/1.1, no proxy (proxy
// environment variables are ignored), certificate chain and host name
// verified, every content encoding libcurl can decode accepted (the body
// arrives decoded), only http and https URLs.
//
// Thread safety: any number of calls may run at once from different
// threads; they share no state. The first call initialises libcurl once
// for the process.
//
// Blocking: a call blocks until the whole response has been read or the
// request has failed. Each request gives up when its connection (TCP and
// TLS handshakes) is not established within Options::connect_timeout, when
// no byte at all moves in either direction for Options::stall_timeout, when
// Options::time_limit (if set) has passed, or soon (within about a second)
// after Options::cancelled starts to answer true.
//
// Credentials in a URL ("http://user:password@host/") go to that URL's
// host only: never to a redirect target (they are dropped from every URL a
// redirect leads to) and never into an error text (URLs in errors are
// written without them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace zentiq::http {

// The most a response body may hold once decoded, for bodies kept in memory.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// The most of a redirect's body that is read (kByClient) before the request
// fails: the body means nothing, and a hostile one could be endless.
inline constexpr size_t kMaxRedirectBodyBytes = size_t{64} << 10;

// A size limit as error texts give it: "64 MiB" for whole mebibytes, else
// "<n> bytes".
std::string FormatSize(uint64_t bytes);

enum class Method { kGet, kPost };

struct Request {
  Method method = Method::kGet;
  std::string url;
  // "Name: value" lines added to those libcurl sends by itself (Host,
  // Content-Length, Accept-Encoding...).
  std::vector<std::string> headers;
  // The body of a POST; must outlive the call.
  std::string_view body;
};

// The request target (the text after the method on the request line) of a
// redirected request, given the absolute URL that the redirect leads to; an
// error ends the request before the redirected one is sent. The target is
// sent verbatim, so it must not hold control characters or blanks.
using RedirectTarget = std::function<Result<std::string>(std::string_view url)>;

struct Options {
  // PEM file of the certificates to trust instead of the system trust
  // store; empty means the system trust store.
  std::string ca_file;
  // Who follows redirects (301, 302, 303, 307 and 308 with a Location), at
  // most `max_redirects` in a row:
  //   - kByLibcurl: to the schemes of `redirect_protocols` (libcurl's list
  //     form: "https", "http,https"). After 301, 302 and 303 the next
  //     request is a GET without body; 307 and 308 repeat the request. One
  //     redirect more fails with libcurl's text "Maximum (<n>) redirects
  //     followed".
  //   - kByClient: this client, one GET per hop to a URL whose scheme is in
  //     `redirect_protocols`, sent with the target that `redirect_target`
  //     gives for the hop's URL (its own target when redirect_target is
  //     empty). One redirect more fails with "stopped after <n> redirects".
  enum class Redirects { kByLibcurl, kByClient };
  Redirects redirects = Redirects::kByLibcurl;
  std::string redirect_protocols = "http,https";
  long max_redirects = 10;
  RedirectTarget redirect_target;
  Duration connect_timeout = 60 * kSecond;
  Duration stall_timeout = 5 * kMinute;
  // The whole request, redirects included; zero means no limit.
  Duration time_limit{};
  // Asked while the request runs (from the calling thread); true ends it.
  std::function<bool()> cancelled;
  // The cap of bodies kept in memory (the Fetch without a sink).
  size_t max_body_bytes = kMaxBodyBytes;
};

// Receives the body of a response with status 200, piece by piece, decoded.
// The bodies of other responses (redirects included) never reach it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Before the first piece: the length the response announced, -1 when it
  // announced none (a compressed body decodes to more). An error ends the
  // transfer before any piece, and Fetch fails with its text.
  virtual Status Announce(int64_t /*length*/) { return {}; }
  // An error ends the transfer at once, and Fetch fails with its text.
  virtual Status Append(std::string_view piece) = 0;
};

// Sends the request and gives the status of the final response (after
// redirects). Only a body of status 200 is read, into `sink`; any other
// status ends the transfer at the first byte of its body, which is never
// read, except that the body of a redirect that this client follows itself
// (kByClient) is read to its end, up to kMaxRedirectBodyBytes, and dropped.
// The caller decides what a status means. Errors, where <method> is "Get"
// or "Post" and <url> the request's URL without credentials, quoted as
// QuoteText does:
//   <method> <url>: <libcurl's text>   malformed URL, name resolution,
//                                      connection, TLS handshake or
//                                      certificate, too many redirects, or a
//                                      200 body that ended early
//   <method> <url>: redirect to <location> refused: only <schemes> URLs are followed
//                                      a redirect to a scheme not in
//                                      redirect_protocols; <schemes> is that
//                                      list with "/" between names ("https"),
//                                      <location> the quoted URL without
//                                      credentials
//   <method> <url>: the body of a redirect is larger than 64 KiB   (kByClient)
//   <method> <url>: no data moved for <stall_timeout>
//   <method> <url>: not done within <time_limit>
//   <method> <url>: interrupted             `cancelled` answered true
//   <method> <url>: stopped after <n> redirects
//   <method> <url>: <redirect_target's error>
//   <method> <url>: <the sink's error>
Result<long> Fetch(const Request& request, const Options& options, BodySink& sink);

struct Response {
  long status = 0;
  std::string body;  // status 200 only; empty for any other status
};

// Fetch with the body of a 200 kept in memory. Besides the errors above:
//   <method> <url>: the response body is larger than <max_body_bytes>
// counted after decoding, so a small compressed body that inflates past
// the cap fails as soon as the cap is passed. <max_body_bytes> is written
// as "64 MiB" for whole mebibytes, else as "<n> bytes".
Result<Response> Fetch(const Request& request, const Options& options);

}  // namespace zentiq::http
