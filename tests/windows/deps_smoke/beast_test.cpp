/*
 * Runs one HTTP exchange over loopback, with blocking calls in a server thread and in the test's
 * own thread, and decodes a URL without any network. The server echoes the request target, so the
 * client's check on the body covers both directions.
 */
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

TEST(Beast, HttpRoundTripOnLoopback) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens once constructed, so the client
  // may connect before the thread reaches accept().
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acceptor.local_endpoint().port();

  std::thread server([&acceptor] {
    tcp::socket socket = acceptor.accept();
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request);
    http::response<http::string_body> response(http::status::ok, request.version());
    response.body() = "echo " + std::string(request.target());
    // Sets Content-Length from the body, which tells the client where the response ends.
    response.prepare_payload();
    http::write(socket, response);
    socket.shutdown(tcp::socket::shutdown_send);
  });

  tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> request(http::verb::get, "/nominations?day=2026-12-30", 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(client, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(client, buffer, response);
  server.join();

  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response.body(), "echo /nominations?day=2026-12-30");
}

TEST(Beast, UrlParsesAndDecodes) {
  auto parsed = boost::urls::parse_uri("https://127.0.0.1:8443/a%20b?day=2026-12-30&x=%C3%B6");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->port(), "8443");
  EXPECT_EQ(std::string(parsed->path()), "/a b");
  auto params = parsed->params();
  // The view decodes on access: %C3%B6 becomes the two UTF-8 bytes of one character.
  EXPECT_EQ((*params.find("x")).value, "\xc3\xb6");
  EXPECT_FALSE(boost::urls::parse_uri("http://[::1").has_value());
}

}  // namespace
