/*
 * Sends a payload as one HTTPS POST and returns the response body. The shorter Extract fills in
 * the build's options and calls the longer one, which encodes, sends and checks the status in that
 * order.
 */
#include "etl/extraction/rnp_client.h"

#include "core/build_settings.h"

namespace zentiq {

ExtractOptions BuildExtractOptions() {
  ExtractOptions options;
  options.origin = std::string(build::RnpApiOrigin());
  options.ca_file = std::string(build::CaFile());
  return options;
}

Result<std::string> Extract(const ExtractOptions& options, std::string_view resource_path,
                            const RequestPayload& payload) {
  // Encoding comes first, so a payload that cannot be written fails before any connection is made.
  Result<std::string> request_body = EncodePayload(payload);
  if (!request_body) return Fail(request_body.error());

  http::Request request;
  request.method = http::Method::kPost;
  // resource_path must bring its own leading slash: "/x" gives "<origin>/api/x", while "x" would
  // give "<origin>/apix".
  request.url = options.origin + "/api" + std::string(resource_path);
  request.headers = {"Content-Type: application/json"};
  request.body = *request_body;
  http::Options client;
  client.ca_file = options.ca_file;
  client.redirect_protocols = "https";  // the request and its answer never travel in clear
  client.connect_timeout = options.connect_timeout;
  client.stall_timeout = options.stall_timeout;
  client.max_body_bytes = options.max_body_bytes;

  Result<http::Response> response = http::Fetch(request, client);
  if (!response) return Fail(response.error());
  if (response->status != 200) return Failf("the request to {} failed with {}", resource_path, response->status);
  // The body is a member, not a local variable, so without the move it would be copied.
  return std::move(response->body);
}

Result<std::string> Extract(std::string_view resource_path, const RequestPayload& payload) {
  return Extract(BuildExtractOptions(), resource_path, payload);
}

}  // namespace zentiq
