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
// connection cannot fill the log with refusals. From Admit() until a
// request is upgraded the session is one of the server's
// WaitingConnections, which closes the oldest waiting session (of the same
// source first) when too many wait. Unreadable requests and failed TLS
// handshakes are counted in OpeningRefusals (not logged).
//
// Over TLS (Stream = TlsStream) the session first completes the TLS
// handshake, within the opening time limit of the first request. Its
// source's HandshakeBudget is asked before the server's part of the
// handshake is computed: a source without tokens waits (a connection
// crowded out meanwhile is closed without any handshake work), and a
// completed handshake gives its token back.
//
// Thread safety: made on the accepting thread, which calls Admit(); from
// then on it lives on the event loop of its stream and timer, where its
// subscriber connection will run too.
#pragma once

#include <atomic>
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
#include "server/handshake_budget.h"
#include "server/opening_refusals.h"
#include "server/opening_request.h"
#include "server/server_connection.h"
#include "server/waiting_connections.h"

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

  // `handler`, `upgrader`, `waiting`, `refusals` and `handshakes` must
  // outlive the session. The session's timers and steps run on
  // `executor`, the executor of the stream's socket.
  HttpSession(Stream stream, boost::asio::any_io_executor executor, const Handler& handler, const Upgrader& upgrader,
              WaitingConnections& waiting, OpeningRefusals& refusals, HandshakeBudget& handshakes,
              Duration opening_timeout);
  ~HttpSession() override;

  // Joins the waiting connections as one from `source`, whose handshake
  // budget it uses, and whose steps `run_on` runs; before Run().
  void Admit(const boost::asio::ip::address& source, WaitingConnections::RunOn run_on);

  // Completes the TLS handshake (TlsStream), then serves requests until
  // the client closes, the handshake fails, a request is malformed (400,
  // 413 or 431, then the connection is closed) or one is upgraded. Keeps
  // the session alive while it runs.
  boost::asio::awaitable<void> Run();

  void Close() override;

 private:
  // Starts the time limit for the next request.
  void ArmDeadline();
  void StopWaiting();
  // Waits until the source's handshake budget has a token for this
  // connection (true), or the connection was closed meanwhile (false).
  boost::asio::awaitable<bool> AwaitHandshakeToken();

  Stream stream_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer handshake_wait_;  // for a token of the handshake budget
  const Handler& handler_;
  const Upgrader& upgrader_;
  WaitingConnections& waiting_;
  OpeningRefusals& refusals_;
  HandshakeBudget& handshakes_;
  boost::asio::ip::address source_;
  std::optional<WaitingConnections::Ticket> waiting_ticket_;
  // Set by the waiting connections when they close this one to make room.
  const std::shared_ptr<std::atomic<bool>> crowded_out_ = std::make_shared<std::atomic<bool>>(false);
  const Duration opening_timeout_;
};

extern template class HttpSession<PlainStream>;
extern template class HttpSession<TlsStream>;

}  // namespace zentiq
