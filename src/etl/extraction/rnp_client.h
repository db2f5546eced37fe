// Extract: one HTTPS POST of a JSON payload to the RNP API, giving back the
// raw response body. It knows nothing of nominations; the pipeline chooses
// the resource path and fields and interprets the body.
//
// What goes over the wire: "POST <origin>/api<resource_path>" over HTTP/1.1
// and TLS, the header "Content-Type: application/json" (plus those that the
// HTTP client adds by itself: Host, Content-Length, Accept-Encoding), and the
// body EncodePayload(payload). The URL is the plain concatenation of the
// three texts; nothing is escaped or inserted.
//
// The request goes through the program's HTTP client (http/http_client.h):
// a client of its own per call, a fresh connection that is closed at the
// end and never reused, no proxy (proxy environment variables are ignored),
// certificate chain and host name verified. Redirects are followed up to 10
// in a row and only to https URLs, so neither the request nor its answer
// ever travels in clear (after 301, 302 and 303 the next request is a GET
// without body; 307 and 308 repeat the POST). The body is kept only up to
// ExtractOptions::max_body_bytes once decoded.
//
// Thread safety: any number of calls may run at once from different
// threads; they share no state.
//
// Blocking: the call blocks until the whole response has been read or the
// request has failed. No cancellation context reaches it; instead it gives
// up when the connection (TCP and TLS handshakes) is not established within
// ExtractOptions::connect_timeout, or when no byte at all moves in either
// direction for ExtractOptions::stall_timeout. A slow transfer that keeps
// moving is never cut off.
#pragma once

#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/error.h"
#include "etl/extraction/request_payload.h"
#include "http/http_client.h"

namespace zentiq {

struct ExtractOptions {
  // Scheme, host and optional port, without a trailing slash:
  // "https://rnp.example.com", "https://127.0.0.1:8443".
  std::string origin;
  // PEM file of the certificates to trust instead of the system trust
  // store; empty means the system trust store.
  std::string ca_file;
  Duration connect_timeout = 60 * kSecond;
  Duration stall_timeout = 5 * kMinute;
  // The most the decoded body may hold; a real day of one interconnector
  // is well under 1 MiB.
  size_t max_body_bytes = http::kMaxBodyBytes;
};

// The options of the build: origin build::RnpApiOrigin(), CA file
// build::CaFile(), the default time limits.
ExtractOptions BuildExtractOptions();

// Posts `payload` to options.origin + "/api" + resource_path and gives the
// whole body of a response with status exactly 200 (possibly empty). Errors:
//   <encoding error>                  a NaN or infinite number in the payload
//                                     ("unsupported value: NaN"); nothing is sent
//   the request to <resource_path> failed with <status>
//                                     the final response (after redirects) has
//                                     any status other than 200, 2xx included;
//                                     its body is not read
//   Post "<url>": redirect to "<location>" refused: only https URLs are followed
//                                     a redirect to anything but https
//   Post "<url>": <client error>      the request failed: malformed URL, name
//                                     resolution, connection, TLS handshake or
//                                     certificate, more than 10 redirects, or the
//                                     body of a 200 response could not be
//                                     read in full; <client error> is libcurl's
//                                     text, e.g. "Maximum (10) redirects followed"
//   Post "<url>": no data moved for <stall_timeout>
//                                     the transfer stalled (see above)
//   Post "<url>": the response body is larger than 64 MiB
//                                     past max_body_bytes once decoded (the
//                                     transfer ends there)
// <url> is the first request's URL, quoted as QuoteText does.
Result<std::string> Extract(const ExtractOptions& options, std::string_view resource_path,
                            const RequestPayload& payload);

// Extract(BuildExtractOptions(), resource_path, payload).
Result<std::string> Extract(std::string_view resource_path, const RequestPayload& payload);

}  // namespace zentiq
