#include "http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/ascii.h"

namespace zentiq::http {
namespace {

Status InitCurlOnce() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return Failf("failed to initialise libcurl: {}", curl_easy_strerror(result));
  return {};
}

std::string_view MethodName(Method method) { return method == Method::kPost ? "Post" : "Get"; }

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

long ResponseCode(CURL* handle) {
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// `url` without the user name and password of its authority, if any:
// "https://user:secret@host/x" gives "https://host/x".
std::string WithoutCredentials(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t authority = scheme_end + 3;
  const size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

// Whether the scheme of `url` is one of `protocols` (libcurl's list form,
// "http,https"); schemes compare without regard to case.
bool SchemeAllowed(std::string_view url, std::string_view protocols) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string scheme = AsciiToLower(url.substr(0, scheme_end));
  for (size_t start = 0; start <= protocols.size();) {
    const size_t comma = std::min(protocols.find(',', start), protocols.size());
    if (AsciiToLower(protocols.substr(start, comma - start)) == scheme) return true;
    start = comma + 1;
  }
  return false;
}

std::string RefusedRedirect(std::string_view location, std::string allowed) {
  std::replace(allowed.begin(), allowed.end(), ',', '/');
  return fmt::format("redirect to {} refused: only {} URLs are followed", QuoteText(WithoutCredentials(location)),
                     allowed);
}

// State of one request (one hop), shared with libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  BodySink* sink = nullptr;
  bool follow_by_client = false;
  bool body_started = false;
  bool rejected_status = false;  // a response other than 200 started to send its body
  size_t redirect_body = 0;      // bytes of a followed redirect's body
  bool redirect_body_too_large = false;
  std::optional<Error> sink_error;
  const std::function<bool()>* cancelled = nullptr;
  bool was_cancelled = false;

  // Stall watch: bytes seen so far and when that count last changed.
  curl_off_t received = 0;  // header and body bytes
  curl_off_t last_total = -1;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration stall_timeout{};
  bool stalled = false;
};

// libcurl hands over only the bodies of responses it does not follow, so
// the first body bytes tell whether the status is acceptable. Returning
// less than `size` ends the transfer without reading further. A redirect
// that this client follows itself is read to its end and dropped: libcurl
// tells where it leads only after a transfer that ended well.
size_t OnBody(char* data, size_t, size_t size, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.received += static_cast<curl_off_t>(size);
  if (const long status = ResponseCode(t.handle); status != 200) {
    if (t.follow_by_client && IsFollowedRedirect(status)) {
      t.redirect_body += size;
      if (t.redirect_body <= kMaxRedirectBodyBytes) return size;
      t.redirect_body_too_large = true;
      return 0;
    }
    t.rejected_status = true;
    return 0;
  }
  try {
    if (!t.body_started) {
      t.body_started = true;
      curl_off_t length = -1;
      if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
      if (Status announced = t.sink->Announce(length); !announced) {
        t.sink_error = announced.error();
        return 0;
      }
    }
    if (Status appended = t.sink->Append(std::string_view(data, size)); !appended) {
      t.sink_error = appended.error();
      return 0;
    }
  } catch (...) {  // out of memory: fail this transfer, not the process
    t.sink_error = Error("out of memory while reading the response body");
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
  if (t.cancelled != nullptr && *t.cancelled && (*t.cancelled)()) {
    t.was_cancelled = true;
    return 1;  // abort the transfer
  }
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

// libcurl times a transfer on a clock of its own (CLOCK_MONOTONIC_RAW where
// the system has it), which can run ahead of steady_clock: its whole-request
// timeout may fire a little before our deadline by our clock. A timeout this
// close to the deadline is the deadline's, not the connect timeout's.
constexpr std::chrono::milliseconds kCurlClockLead{50};

long Milliseconds(Duration d) {
  return static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

// Keeps the body in memory, up to a cap.
class StringBody final : public BodySink {
 public:
  explicit StringBody(size_t max_bytes) : max_bytes_(max_bytes) {}

  // Reserving the announced length saves the copies of a growing string;
  // a lying header must not make us allocate more than the cap.
  Status Announce(int64_t length) override {
    if (length > 0) text_.reserve(std::min(static_cast<size_t>(length), max_bytes_));
    return {};
  }
  Status Append(std::string_view piece) override {
    if (piece.size() > max_bytes_ - text_.size()) {
      return Failf("the response body is larger than {}", FormatSize(max_bytes_));
    }
    text_.append(piece);
    return {};
  }

  std::string Take() { return std::move(text_); }

 private:
  const size_t max_bytes_;
  std::string text_;
};

// Everything a request needs before its first perform. Gives the first
// failing option's code.
CURLcode Configure(CURL* h, const Request& request, const Options& options, curl_slist* headers, Transfer& transfer,
                   char* error_text) {
  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption o, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(h, o, value);
  };
  option(CURLOPT_ERRORBUFFER, error_text);
  option(CURLOPT_NOSIGNAL, 1L);  // several threads: no SIGALRM for timeouts
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  option(CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  option(CURLOPT_FORBID_REUSE, 1L);
  option(CURLOPT_FRESH_CONNECT, 1L);
  if (options.redirects == Options::Redirects::kByLibcurl) {
    option(CURLOPT_FOLLOWLOCATION, 1L);
    option(CURLOPT_MAXREDIRS, options.max_redirects);
    option(CURLOPT_REDIR_PROTOCOLS_STR, options.redirect_protocols.c_str());
  }
  option(CURLOPT_SSL_VERIFYPEER, 1L);
  option(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    // The CA file replaces the trust store: libcurl would otherwise also
    // trust the compiled-in CA directory.
    option(CURLOPT_CAINFO, options.ca_file.c_str());
    option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
    // The system's trust store: on Windows the certificate store ("ROOT"),
    // which libcurl with OpenSSL reads only when asked; elsewhere libcurl
    // ignores the option and takes the system's bundle.
    option(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  option(CURLOPT_ACCEPT_ENCODING, "");  // every encoding libcurl can decode
  if (request.method == Method::kPost) {
    option(CURLOPT_POST, 1L);
    option(CURLOPT_POSTFIELDS, request.body.data());
    option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    option(CURLOPT_HTTPGET, 1L);
  }
  if (headers != nullptr) option(CURLOPT_HTTPHEADER, headers);
  option(CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(options.connect_timeout));
  option(CURLOPT_WRITEFUNCTION, &OnBody);
  option(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  option(CURLOPT_HEADERFUNCTION, &OnHeader);
  option(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  option(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  option(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
  option(CURLOPT_NOPROGRESS, 0L);
  option(CURLOPT_URL, request.url.c_str());
  return set;
}

// Points the handle at the next hop of a redirect this client follows.
CURLcode ConfigureHop(CURL* h, const std::string& url, const std::optional<std::string>& target) {
  CURLcode set = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (set == CURLE_OK) set = curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (set == CURLE_OK) {
    set = curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, target ? target->c_str() : static_cast<const char*>(nullptr));
  }
  return set;
}

// The text of a transfer that libcurl ended with `result`.
std::string FailureText(CURL* h, CURLcode result, const char* error_text, const Options& options) {
  if (result == CURLE_UNSUPPORTED_PROTOCOL && options.redirects == Options::Redirects::kByLibcurl) {
    // libcurl's text for a redirect it must not follow reads as if it
    // lacked support for the scheme: name the refused redirect instead.
    long followed = 0;
    char* refused = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &followed) == CURLE_OK && followed > 0 &&
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &refused) == CURLE_OK && refused != nullptr) {
      return RefusedRedirect(refused, options.redirect_protocols);
    }
  }
  return error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
}

}  // namespace

std::string FormatSize(uint64_t bytes) {
  constexpr uint64_t kKiB = uint64_t{1} << 10;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes != 0 && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

Result<long> Fetch(const Request& request, const Options& options, BodySink& sink) {
  auto fail = [&](std::string_view text) {
    return Failf("{} {}: {}", MethodName(request.method), QuoteText(WithoutCredentials(request.url)), text);
  };
  if (Status init = InitCurlOnce(); !init) return Fail(init.error());

  // Declared before the handle so that the handle, which points at them,
  // goes first.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const std::string& header : request.headers) {
    curl_slist* extended = curl_slist_append(headers.get(), header.c_str());
    if (extended == nullptr) return fail("failed to create an HTTP client");
    (void)headers.release();
    headers.reset(extended);
  }
  Transfer transfer;
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return fail("failed to create an HTTP client");
  CURL* h = handle.get();
  if (CURLcode set = Configure(h, request, options, headers.get(), transfer, error_text); set != CURLE_OK) {
    return fail(curl_easy_strerror(set));
  }

  const bool by_client = options.redirects == Options::Redirects::kByClient;
  using Clock = std::chrono::steady_clock;
  const bool time_limited = options.time_limit > Duration::zero();
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(options.time_limit);
  for (long redirects = 0;; ++redirects) {
    transfer = Transfer();
    transfer.handle = h;
    transfer.sink = &sink;
    transfer.follow_by_client = by_client;
    transfer.stall_timeout = std::chrono::duration_cast<Clock::duration>(options.stall_timeout);
    transfer.cancelled = &options.cancelled;
    error_text[0] = '\0';
    if (time_limited) {
      // What is left of the whole request's time for this hop.
      const Duration left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
      if (left <= Duration::zero()) return fail("not done within " + FormatDuration(options.time_limit));
      if (curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Milliseconds(left)) != CURLE_OK) {
        return fail("failed to create an HTTP client");
      }
    }

    const CURLcode result = curl_easy_perform(h);
    if (transfer.was_cancelled) return fail("interrupted");
    if (transfer.stalled) return fail("no data moved for " + FormatDuration(options.stall_timeout));
    if (result == CURLE_OPERATION_TIMEDOUT && time_limited && Clock::now() + kCurlClockLead >= deadline) {
      return fail("not done within " + FormatDuration(options.time_limit));
    }
    if (transfer.sink_error) return fail(transfer.sink_error->message());
    if (transfer.redirect_body_too_large) {
      return fail("the body of a redirect is larger than " + FormatSize(kMaxRedirectBodyBytes));
    }
    if (!transfer.rejected_status && result != CURLE_OK) return fail(FailureText(h, result, error_text, options));

    const long status = ResponseCode(h);
    const char* location = nullptr;
    if (!by_client || !IsFollowedRedirect(status) ||
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      return status;
    }
    if (redirects == options.max_redirects) return fail(fmt::format("stopped after {} redirects", redirects));
    if (!SchemeAllowed(location, options.redirect_protocols)) {
      return fail(RefusedRedirect(location, options.redirect_protocols));
    }
    // A relative location inherits the credentials of the URL it came
    // from; they are meant for that URL alone.
    const std::string hop_url = WithoutCredentials(location);
    std::optional<std::string> target;
    if (options.redirect_target) {
      Result<std::string> chosen = options.redirect_target(hop_url);
      if (!chosen) return fail(chosen.error().message());
      target = std::move(*chosen);
    }
    if (CURLcode set = ConfigureHop(h, hop_url, target); set != CURLE_OK) return fail(curl_easy_strerror(set));
  }
}

Result<Response> Fetch(const Request& request, const Options& options) {
  StringBody body(options.max_body_bytes);
  Result<long> status = Fetch(request, options, body);
  if (!status) return Fail(status.error());
  return Response{*status, body.Take()};  // the sink only ever holds a 200's body
}

}  // namespace zentiq::http
