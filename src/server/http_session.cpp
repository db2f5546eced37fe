#include "server/http_session.h"

#include <array>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

namespace zentiq {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// No opening request comes near these; they only bound what a client can
// make the server hold.
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 64 * 1024;
constexpr int kRefusalsPerConnection = 3;
// What the TLS handshake is handed of the client's first flight at once; the
// rest, if any, it reads itself.
constexpr size_t kFirstFlightBytes = 4096;

// The reply to a request that could not be read, or nothing when the
// client simply went away.
std::optional<unsigned> StatusForReadError(const boost::system::error_code& error) {
  if (error == http::error::header_limit) return 431;
  if (error == http::error::body_limit) return 413;
  const boost::system::error_code end_of_stream = http::error::end_of_stream;
  if (error.category() == end_of_stream.category() && error != end_of_stream &&
      error != http::error::partial_message) {
    return 400;
  }
  return std::nullopt;
}

}  // namespace

HttpResponse TextReply(const HttpRequest& request, unsigned status, std::string_view text,
                       bool names_websocket_version) {
  HttpResponse response(http::int_to_status(status), request.version() == 10 ? 10 : 11);
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  if (names_websocket_version) response.set("Sec-Websocket-Version", "13");
  response.body().assign(text);
  response.body().push_back('\n');
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

template <class Stream>
HttpSession<Stream>::HttpSession(Stream stream, asio::any_io_executor executor, const Handler& handler,
                                 const Upgrader& upgrader, WaitingConnections& waiting, OpeningRefusals& refusals,
                                 HandshakeBudget& handshakes, Duration opening_timeout)
    : stream_(std::move(stream)),
      deadline_(executor),
      handshake_wait_(std::move(executor)),
      handler_(handler),
      upgrader_(upgrader),
      waiting_(waiting),
      refusals_(refusals),
      handshakes_(handshakes),
      opening_timeout_(opening_timeout) {}

template <class Stream>
void HttpSession<Stream>::Admit(const asio::ip::address& source, WaitingConnections::RunOn run_on) {
  source_ = source;
  waiting_ticket_ = waiting_.Add(this->weak_from_this(), std::move(run_on), source, crowded_out_);
}

template <class Stream>
HttpSession<Stream>::~HttpSession() {
  StopWaiting();
}

template <class Stream>
void HttpSession<Stream>::StopWaiting() {
  if (!waiting_ticket_) return;
  waiting_.Remove(*waiting_ticket_);
  waiting_ticket_.reset();
}

template <class Stream>
void HttpSession<Stream>::ArmDeadline() {
  deadline_.expires_after(opening_timeout_);
  deadline_.async_wait([weak = this->weak_from_this()](boost::system::error_code error) {
    if (error) return;  // cancelled or re-armed
    if (const auto self = weak.lock()) self->Close();
  });
}

template <class Stream>
asio::awaitable<bool> HttpSession<Stream>::AwaitHandshakeToken() {
  auto& socket = boost::beast::get_lowest_layer(stream_);
  while (!handshakes_.TryTake(source_)) {
    // Close() cancels the wait; the opening time limit runs meanwhile.
    handshake_wait_.expires_after(handshakes_.regrowth());
    co_await handshake_wait_.async_wait(kAwaitTuple);
    if (!socket.is_open() || crowded_out_->load(std::memory_order_relaxed)) co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<void> HttpSession<Stream>::Run() {
  const auto self = this->shared_from_this();
  // Crowded out while it waited for this loop: a flood's connection costs
  // no handshake.
  if (crowded_out_->load(std::memory_order_relaxed)) {
    Close();
    co_return;
  }
  ArmDeadline();
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // The first bytes are read here, and handed to the handshake with the
    // check just before: a connection crowded out while it waited costs no
    // cryptography, which is what a flood of handshakes would make the
    // loops spend their time on.
    auto& socket = boost::beast::get_lowest_layer(stream_);
    auto [wait_error] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kAwaitTuple);
    std::array<char, kFirstFlightBytes> first;
    size_t first_size = 0;
    boost::system::error_code read_error = wait_error;
    if (!read_error && !crowded_out_->load(std::memory_order_relaxed)) {
      socket.non_blocking(true, read_error);
      if (!read_error) first_size = socket.read_some(asio::buffer(first), read_error);
      boost::system::error_code ignored;
      socket.non_blocking(false, ignored);
    }
    if (read_error || crowded_out_->load(std::memory_order_relaxed) || !co_await AwaitHandshakeToken()) {
      Close();
      co_return;
    }
    // A client that does not speak TLS (plain HTTP on this port) fails here.
    auto [handshake_error, used] = co_await stream_.async_handshake(
        asio::ssl::stream_base::server, asio::buffer(first.data(), first_size), kAwaitTuple);
    if (handshake_error) {
      refusals_.Refuse(kRefusedTlsHandshake);
      Close();
      co_return;
    }
    handshakes_.GiveBack(source_);
  }
  boost::beast::flat_buffer buffer;
  int refusals = 0;
  while (true) {
    std::optional<http::request_parser<http::string_body>> parser(std::in_place);
    parser->header_limit(kHeaderLimit);
    parser->body_limit(kBodyLimit);
    auto [read_error, read] = co_await http::async_read(stream_, buffer, *parser, kAwaitTuple);
    if (read_error) {
      const std::optional<unsigned> status = StatusForReadError(read_error);
      if (status) refusals_.Refuse(kRefusedUnreadable);
      if (status && boost::beast::get_lowest_layer(stream_).is_open()) {
        HttpRequest unreadable;
        unreadable.keep_alive(false);
        HttpResponse reply = TextReply(unreadable, *status, http::obsolete_reason(http::int_to_status(*status)));
        co_await http::async_write(stream_, reply, kAwaitTuple);
      }
      Close();
      co_return;
    }
    HttpRequest request = parser->release();
    parser.reset();
    RequestOutcome outcome = handler_(request);
    if (auto* upgrade = std::get_if<UpgradeToSubscriber>(&outcome)) {
      deadline_.cancel();
      StopWaiting();
      const auto early = buffer.data();
      upgrader_(std::move(stream_), std::move(request), std::move(*upgrade),
                std::string(static_cast<const char*>(early.data()), early.size()));
      co_return;
    }
    HttpResponse& reply = std::get<HttpResponse>(outcome);
    // Each refusal may write a log line: a client gets few per connection.
    if (reply.result_int() >= 400 && ++refusals == kRefusalsPerConnection) reply.keep_alive(false);
    auto [write_error, written] = co_await http::async_write(stream_, reply, kAwaitTuple);
    if (write_error || !reply.keep_alive()) {
      Close();
      co_return;
    }
    ArmDeadline();
  }
}

template <class Stream>
void HttpSession<Stream>::Close() {
  deadline_.cancel();
  handshake_wait_.cancel();
  boost::system::error_code ignored;
  auto& socket = boost::beast::get_lowest_layer(stream_);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

template class HttpSession<PlainStream>;
template class HttpSession<TlsStream>;

}  // namespace zentiq
