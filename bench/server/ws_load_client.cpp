// Many WebSocket subscribers in one process, for the server benchmark.
//
//   ws_load_client hold|hold-ack <port> <count> <id-prefix> <message-type>
//     Opens <count> connections (subscriber ids <id-prefix>0, 1, ...),
//     prints "connected <count>" once all are open, then for every round of
//     messages prints "received <count> <bytes> <steady-clock ns>" when each
//     connection has received one more message. Ends on end of input.
//     hold-ack asks for the zentiq-ack subprotocol and answers each message
//     with "ack" at once.
//   ws_load_client hold-tls <port> <count> <id-prefix> <message-type> <ca-file>
//     As hold, over TLS (wss://), trusting the certificates of <ca-file>.
//   ws_load_client churn <port> <count> <id-prefix>
//     Opens and closes <count> connections, 50 at a time; prints "done".
//   --from <address>, before the mode: connect from this loopback address
//     (127.0.0.1 by default). Subscribers on different machines come from
//     different addresses, and the server's limits per source treat them
//     so; several processes from one address would share one source's
//     bounds.
//
// At most 25 connections are being opened at a time, so that the server's
// backlog never overflows and a process stays well within the server's
// bound of openings waiting per source (128).
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Socket = websocket::stream<tcp::socket, false>;
using TlsSocket = websocket::stream<asio::ssl::stream<tcp::socket>, false>;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void ExitOnError(const boost::system::error_code& error, const char* what) {
  if (!error) return;
  std::fprintf(stderr, "%s: %s\n", what, error.message().c_str());
  std::exit(1);
}

// A new, not yet connected stream: plain, or TLS when `tls` is set.
template <class Stream>
std::unique_ptr<Stream> NewStream(asio::io_context& io, asio::ssl::context* tls) {
  if constexpr (std::is_same_v<Stream, TlsSocket>) {
    return std::make_unique<Stream>(io, *tls);
  } else {
    return std::make_unique<Stream>(io);
  }
}

// The local address every connection is made from.
asio::ip::address source_address = asio::ip::make_address("127.0.0.1");

template <class Stream>
asio::awaitable<std::unique_ptr<Stream>> Open(asio::io_context& io, uint16_t port, std::string target,
                                               bool ack = false, asio::ssl::context* tls = nullptr) {
  auto ws = NewStream<Stream>(io, tls);
  if (ack) {
    ws->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(boost::beast::http::field::sec_websocket_protocol, "zentiq-ack");
    }));
  }
  auto& socket = boost::beast::get_lowest_layer(*ws);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(source_address, 0));
  auto [connect_error] =
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kAwaitTuple);
  ExitOnError(connect_error, "connect");
  if constexpr (std::is_same_v<Stream, TlsSocket>) {
    auto [tls_error] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, kAwaitTuple);
    ExitOnError(tls_error, "TLS handshake");
  }
  auto [handshake_error] = co_await ws->async_handshake("127.0.0.1", target, kAwaitTuple);
  ExitOnError(handshake_error, "handshake");
  co_return ws;
}

struct Round {
  std::atomic<int64_t> messages{0};
  std::atomic<int64_t> bytes{0};
};

// Reads up to 64 KiB at a time (a few system calls per message, as a
// subscriber that reads whole messages makes) and keeps nothing: the
// subscribers measure the server, not their own buffer growth. The
// buffer costs 64 KiB per connection of the client's own memory.
template <class Stream>
asio::awaitable<void> Receive(std::unique_ptr<Stream> ws, int count, Round& round, bool ack) {
  ws->read_message_max(0);
  std::array<char, 65536> chunk;
  int64_t message_bytes = 0;
  while (true) {
    auto [error, size] = co_await ws->async_read_some(asio::buffer(chunk), kAwaitTuple);
    if (error) co_return;
    message_bytes += static_cast<int64_t>(size);
    if (!ws->is_message_done()) continue;
    if (ack) {
      ws->text(true);
      auto [ack_error, written] = co_await ws->async_write(asio::buffer("ack", 3), kAwaitTuple);
      if (ack_error) co_return;
    }
    round.bytes += std::exchange(message_bytes, 0);
    const int64_t done = ++round.messages;
    if (done % count == 0) {
      std::printf("received %d %lld %lld\n", count, static_cast<long long>(round.bytes.exchange(0)),
                  static_cast<long long>(SteadyNow()));
      std::fflush(stdout);
    }
  }
}

template <class Stream>
asio::awaitable<void> Hold(asio::io_context& io, uint16_t port, int count, std::string prefix, std::string type,
                           Round& round, bool ack, asio::ssl::context* tls) {
  // kInFlight openings are under way at any time, as those of independent
  // subscribers would be: the time is the server's, not the sum of each
  // opening's round trips.
  constexpr int kInFlight = 25;
  int next = 0;
  int openers = std::min(kInFlight, count);
  asio::steady_timer all_open(io, asio::steady_timer::time_point::max());
  for (int opener = openers; opener > 0; --opener) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (next < count) {
            const int i = next++;
            auto ws = co_await Open<Stream>(
                io, port, "/?subscriberId=" + prefix + std::to_string(i) + "&messageTypes=" + type, ack, tls);
            asio::co_spawn(io, Receive(std::move(ws), count, round, ack), asio::detached);
          }
          if (--openers == 0) all_open.cancel();
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
  }
  while (openers > 0) co_await all_open.async_wait(kAwaitTuple);
  std::printf("connected %d\n", count);
  std::fflush(stdout);
}

asio::awaitable<void> Churn(asio::io_context& io, uint16_t port, int count, std::string prefix) {
  constexpr int kBatch = 50;
  for (int first = 0; first < count; first += kBatch) {
    std::vector<std::unique_ptr<Socket>> batch;
    for (int i = first; i < std::min(count, first + kBatch); ++i) {
      batch.push_back(co_await Open<Socket>(io, port, "/?subscriberId=" + prefix + std::to_string(i)));
    }
    for (auto& ws : batch) co_await ws->async_close(websocket::close_code::normal, kAwaitTuple);
  }
  std::printf("done\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--from") {
    source_address = asio::ip::make_address(argv[2]);
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: ws_load_client [--from <address>] hold|hold-ack|hold-tls|churn <port> <count> <id-prefix> [<message-type>] "
                 "[<ca-file>]\n");
    return 2;
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const std::string mode = argv[1];
  const auto port = static_cast<uint16_t>(std::stoi(argv[2]));
  const int count = std::stoi(argv[3]);
  asio::io_context io(1);
  Round round;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  if ((mode == "hold" || mode == "hold-ack" || mode == "hold-tls") && argc == (mode == "hold-tls" ? 7 : 6)) {
    if (mode == "hold-tls") {
      tls.load_verify_file(argv[6]);
      tls.set_verify_mode(asio::ssl::verify_peer);
      asio::co_spawn(io, Hold<TlsSocket>(io, port, count, argv[4], argv[5], round, false, &tls), asio::detached);
    } else {
      asio::co_spawn(io, Hold<Socket>(io, port, count, argv[4], argv[5], round, mode == "hold-ack", nullptr),
                     asio::detached);
    }
    std::thread quit_on_eof([&io] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      io.stop();
    });
    io.run();
    quit_on_eof.join();
  } else if (mode == "churn") {
    asio::co_spawn(io, Churn(io, port, count, argv[4]), asio::detached);
    io.run();
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
