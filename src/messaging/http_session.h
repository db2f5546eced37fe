// One TCP connection of the message server while it speaks plain HTTP/1.1:
// reads requests one after the other, answers those that are refused and
// keeps the connection for the next one, until a request passes the
// opening checks; then the connection becomes a SubscriberConnection.
//
// Thread safety: lives on the server's single event-loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "messaging/opening_request.h"
#include "messaging/server_connection.h"

namespace zentiq {

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The standard text reply: the status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", optionally
// "Sec-Websocket-Version: 13", and `text` followed by a line feed.
HttpResponse TextReply(const HttpRequest& request, unsigned status, std::string_view text,
                       bool names_websocket_version = false);

// What the server makes of one request.
struct UpgradeToSubscriber {
  std::string subscriberId;
  std::vector<std::string> messageTypes;
};
using RequestOutcome = std::variant<HttpResponse, UpgradeToSubscriber>;

class HttpSession final : public ServerConnection, public std::enable_shared_from_this<HttpSession> {
 public:
  using Handler = std::function<RequestOutcome(const HttpRequest&)>;
  // Takes over the upgraded socket and the request that opened it.
  using Upgrader = std::function<void(boost::asio::ip::tcp::socket, HttpRequest, UpgradeToSubscriber)>;

  HttpSession(boost::asio::ip::tcp::socket socket, const Handler& handler, const Upgrader& upgrader);

  // Serves requests until the client closes, a request is malformed (400,
  // 413 or 431, then the connection is closed) or one is upgraded. Keeps
  // the session alive while it runs.
  boost::asio::awaitable<void> Run();

  void Close() override;

 private:
  boost::asio::ip::tcp::socket socket_;
  const Handler& handler_;
  const Upgrader& upgrader_;
};

}  // namespace zentiq
