// One TCP connection of the message server while it speaks plain HTTP/1.1:
// reads requests one after the other, answers those that are refused and
// keeps the connection for the next one, until a request passes the
// opening checks; then the connection becomes a SubscriberConnection.
//
// Bounds: each request must arrive whole, and its reply be written, within
// the opening time limit: for the first request measured from the accept,
// for a later one from the end of the previous reply (a byte now and then
// does not extend it). Headers are limited to 64 KiB (431) and bodies to
// 64 KiB (413). The third refused request (status 400 and above) on one
// connection is answered with "Connection: close" and ends it, so that one
// connection cannot fill the log with refusals. While it waits for a
// request the session is one of the
// server's WaitingConnections, which closes the oldest waiting session when
// too many wait.
//
// Over TLS (Stream = TlsStream) the session first completes the TLS
// handshake, within the opening time limit of the first request. The TLS
// stream's socket may belong to another event loop than the session (the
// one its subscriber connection will run on): only that loop's reactor
// watches the socket, every step of the session runs on the session's loop.
//
// Thread safety: lives on the server's accepting event-loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/duration.h"
#include "server/opening_request.h"
#include "server/server_connection.h"

namespace zentiq {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The standard text reply: the status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", optionally
// "Sec-Websocket-Version: 13", and `text` followed by a line feed.
HttpResponse TextReply(const HttpRequest& request, unsigned status, std::string_view text,
                       bool names_websocket_version = false);

using PlainStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// What the server makes of one request.
using RequestOutcome = std::variant<HttpResponse, UpgradeToSubscriber>;

using RequestHandler = std::function<RequestOutcome(const HttpRequest&)>;

template <class Stream>
class HttpSession final : public ServerConnection, public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  using Handler = RequestHandler;
  // Takes over the upgraded stream, the request that opened it and the
  // bytes the client sent after the request, which belong to the WebSocket.
  using Upgrader = std::function<void(Stream, HttpRequest, UpgradeToSubscriber, std::string early_bytes)>;

  // `handler`, `upgrader` and `waiting` must outlive the session. The
  // session's timer and steps run on `executor`.
  HttpSession(Stream stream, boost::asio::any_io_executor executor, const Handler& handler, const Upgrader& upgrader,
              WaitingConnections& waiting, Duration opening_timeout);
  ~HttpSession() override;

  // Completes the TLS handshake (TlsStream), then serves requests until
  // the client closes, the handshake fails, a request is malformed (400,
  // 413 or 431, then the connection is closed) or one is upgraded. Keeps
  // the session alive while it runs.
  boost::asio::awaitable<void> Run();

  void Close() override;
  void Evicted() override { waiting_handle_.reset(); }

 private:
  // Starts the time limit for the next request.
  void ArmDeadline();
  void StopWaiting();

  Stream stream_;
  boost::asio::steady_timer deadline_;
  const Handler& handler_;
  const Upgrader& upgrader_;
  WaitingConnections& waiting_;
  std::optional<WaitingConnections::Handle> waiting_handle_;
  const Duration opening_timeout_;
};

extern template class HttpSession<PlainStream>;
extern template class HttpSession<TlsStream>;

}  // namespace zentiq
