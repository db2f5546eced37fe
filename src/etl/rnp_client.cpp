#include "etl/rnp_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/build_settings.h"

namespace zentiq {
namespace {

// Bodies announce their length; reserving it up front saves the copies of a
// growing string, but a lying header must not make us allocate gigabytes.
constexpr curl_off_t kMaxReserve = 64 << 20;

Status InitCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return Failf("failed to initialise libcurl: {}", curl_easy_strerror(result));
  return {};
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  bool rejected_status = false;  // a non-200 response started to send its body

  // Stall watch: bytes seen so far and when that count last changed.
  curl_off_t received = 0;  // header and body bytes
  curl_off_t last_total = -1;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration stall_timeout{};
  bool stalled = false;
};

long ResponseCode(CURL* handle) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// libcurl hands over only the final response's body (redirect bodies are
// skipped), so the first body bytes tell whether the status is acceptable.
// Returning less than `size` ends the transfer without reading further.
size_t OnBody(char* data, size_t, size_t size, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.received += static_cast<curl_off_t>(size);
  if (ResponseCode(t.handle) != 200) {
    t.rejected_status = true;
    return 0;
  }
  try {
    if (t.body.empty()) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
        t.body.reserve(static_cast<size_t>(std::min(length, kMaxReserve)));
      }
    }
    t.body.append(data, size);
  } catch (...) {  // out of memory: fail this transfer, not the process
    return 0;
  }
  return size;
}

size_t OnHeader(char*, size_t, size_t size, void* user) {
  static_cast<Transfer*>(user)->received += static_cast<curl_off_t>(size);
  return size;
}

// Called often while bytes move and about once a second otherwise.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& t = *static_cast<Transfer*>(user);
  const curl_off_t total = t.received + uploaded;
  const auto now = std::chrono::steady_clock::now();
  if (total != t.last_total) {
    t.last_total = total;
    t.last_progress = now;
    return 0;
  }
  if (now - t.last_progress >= t.stall_timeout) {
    t.stalled = true;
    return 1;  // abort the transfer
  }
  return 0;
}

long Milliseconds(Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

}  // namespace

ExtractOptions BuildExtractOptions() {
  ExtractOptions options;
  options.origin = std::string(build::RnpApiOrigin());
  options.ca_file = std::string(build::CaFile());
  return options;
}

Result<std::string> Extract(const ExtractOptions& options, std::string_view resource_path,
                            const RequestPayload& payload) {
  const std::string url = options.origin + "/api" + std::string(resource_path);
  Result<std::string> request_body = EncodePayload(payload);
  if (!request_body) return Fail(request_body.error());
  if (Status init = InitCurlOnce(); !init) return Fail(init.error());

  // Declared before the handle so that the handle, which points at them,
  // goes first.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle || !headers) return Failf("Post {}: failed to create an HTTP client", QuoteText(url));
  CURL* h = handle.get();
  transfer.handle = h;
  transfer.stall_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.stall_timeout);

  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption o, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, o, value);
  };
  option(CURLOPT_ERRORBUFFER, error_text);
  option(CURLOPT_NOSIGNAL, 1L);  // several threads: no SIGALRM for timeouts
  option(CURLOPT_URL, url.c_str());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  option(CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  option(CURLOPT_FORBID_REUSE, 1L);
  option(CURLOPT_FRESH_CONNECT, 1L);
  option(CURLOPT_FOLLOWLOCATION, 1L);
  option(CURLOPT_MAXREDIRS, 10L);
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    // The build's CA file replaces the trust store: libcurl would otherwise
    // also trust the compiled-in CA directory.
    option(CURLOPT_CAINFO, options.ca_file.c_str());
    option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  option(CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  option(CURLOPT_POST, 1L);
  option(CURLOPT_POSTFIELDS, request_body->data());
  option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body->size()));
  option(CURLOPT_HTTPHEADER, headers.get());
  option(CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(options.connect_timeout));
  option(CURLOPT_WRITEFUNCTION, &OnBody);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  option(CURLOPT_HEADERFUNCTION, &OnHeader);
  option(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  option(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  option(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  option(CURLOPT_NOPROGRESS, 0L);
  if (set != CURLE_OK) return Failf("Post {}: {}", QuoteText(url), curl_easy_strerror(set));

  const CURLcode result = curl_easy_perform(h);
  if (transfer.rejected_status || (result == CURLE_OK && ResponseCode(h) != 200)) {
    return Failf("the request to {} failed with {}", resource_path, ResponseCode(h));
  }
  if (transfer.stalled) {
    return Failf("Post {}: no data moved for {}", QuoteText(url), FormatDuration(options.stall_timeout));
  }
  if (result != CURLE_OK) {
    return Failf("Post {}: {}", QuoteText(url), error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
  }
  return std::move(transfer.body);
}

Result<std::string> Extract(std::string_view resource_path, const RequestPayload& payload) {
  return Extract(BuildExtractOptions(), resource_path, payload);
}

}  // namespace zentiq
