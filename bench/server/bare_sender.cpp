// The physical limit of a fan-out on this machine, for websocket_bench.py:
// a bare WebSocket sender without queue, leases or pacing.
//
//   bare_sender [--tls <cert-file> <key-file>]
//     Listens on 127.0.0.1 (a port the system chooses) and prints
//     "port <n>"; completes the opening handshake of every client that
//     connects (ws_load_client hold, or hold-tls with --tls). With --tls
//     every connection speaks TLS through OpenSSL on its socket directly
//     (records written straight to the descriptor, no stream layers): the
//     limit of a TLS fan-out. Reads commands, one per line:
//       send <size> [<threads>]
//                     writes one text frame of <size> bytes to every
//                     connection accepted so far with non-blocking writes
//                     and epoll, from one thread (default) or from
//                     <threads> threads that each write to an equal share
//                     of the connections, then prints
//                     "sent <connections> <steady-clock ns>"
//     Ends on end of input.
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An unmasked final text frame of `size` bytes.
std::string Frame(size_t size) {
  std::string frame(1, '\x81');
  if (size < 126) {
    frame += static_cast<char>(size);
  } else if (size < 65536) {
    frame += '\x7e';
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xFF);
  } else {
    frame += '\x7f';
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xFF);
  }
  frame.append(size, 'x');
  return frame;
}

// One accepted connection: its descriptor and, over TLS, its OpenSSL
// session (written to the descriptor directly).
struct Connection {
  int fd = -1;
  SSL* tls = nullptr;
};

// Writes what is left of `frame` from `*sent` on; true when the socket is
// full (wait for EPOLLOUT), false when done or failed.
bool WriteMore(const Connection& connection, const std::string& frame, size_t* sent) {
  while (*sent < frame.size()) {
    if (connection.tls != nullptr) {
      const int n = SSL_write(connection.tls, frame.data() + *sent, static_cast<int>(frame.size() - *sent));
      if (n <= 0) return SSL_get_error(connection.tls, n) == SSL_ERROR_WANT_WRITE;
      *sent += static_cast<size_t>(n);
    } else {
      const ssize_t n = ::write(connection.fd, frame.data() + *sent, frame.size() - *sent);
      if (n < 0) return errno == EAGAIN;
      *sent += static_cast<size_t>(n);
    }
  }
  return false;
}

// Writes `frame` to every connection; returns when the last byte is in a
// socket buffer.
void SendToAll(std::span<const Connection> connections, const std::string& frame) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<size_t> sent(connections.size(), 0);
  size_t pending = 0;
  for (size_t i = 0; i < connections.size(); ++i) {
    if (!WriteMore(connections[i], frame, &sent[i])) continue;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, connections[i].fd, &event);
    ++pending;
  }
  std::vector<epoll_event> ready(1024);
  while (pending > 0) {
    const int n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 1000);
    for (int k = 0; k < n; ++k) {
      const size_t i = ready[k].data.u64;
      if (WriteMore(connections[i], frame, &sent[i])) continue;
      epoll_ctl(epoll, EPOLL_CTL_DEL, connections[i].fd, nullptr);
      --pending;
    }
  }
  ::close(epoll);
}

// SendToAll() on `threads` threads, each with its share of `connections`.
void SendFromThreads(const std::vector<Connection>& connections, const std::string& frame, size_t threads) {
  std::vector<std::thread> senders;
  const size_t share = (connections.size() + threads - 1) / threads;
  for (size_t first = 0; first < connections.size(); first += share) {
    const std::span<const Connection> slice(connections.data() + first,
                                            std::min(share, connections.size() - first));
    senders.emplace_back([slice, &frame] { SendToAll(slice, frame); });
  }
  for (std::thread& sender : senders) sender.join();
}

// The opening handshake over TLS on a blocking socket: reads the request
// (at most 16 KiB) and answers 101 with the accept value of its
// Sec-WebSocket-Key. False when the client did not ask for a WebSocket.
bool AcceptWebSocket(SSL* tls) {
  std::string request;
  char chunk[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    const int n = SSL_read(tls, chunk, sizeof chunk);
    if (n <= 0) return false;
    request.append(chunk, static_cast<size_t>(n));
  }
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t name = lower.find("\r\nsec-websocket-key:");
  if (name == std::string::npos) return false;
  const size_t start = request.find_first_not_of(' ', name + 20);
  const size_t end = request.find("\r\n", start);
  const std::string key = request.substr(start, end - start) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  unsigned char accept[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  const std::string reply = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                            "Connection: Upgrade\r\nSec-WebSocket-Accept: " + reinterpret_cast<char*>(accept) +
                            "\r\n\r\n";
  return SSL_write(tls, reply.data(), static_cast<int>(reply.size())) == static_cast<int>(reply.size());
}

}  // namespace

int main(int argc, char** argv) {
  SSL_CTX* tls = nullptr;
  if (argc == 4 && std::string(argv[1]) == "--tls") {
    tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls, argv[2]) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, argv[3], SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "cannot load %s and %s\n", argv[2], argv[3]);
      return 2;
    }
    SSL_CTX_set_mode(tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: bare_sender [--tls <cert-file> <key-file>]\n");
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  std::mutex mutex;
  std::vector<Connection> connections;  // open until the process ends
  std::thread accepting([&] {
    while (true) {
      boost::system::error_code error;
      tcp::socket socket(io);
      acceptor.accept(socket, error);
      if (error) return;
      Connection connection;
      if (tls != nullptr) {
        connection.fd = socket.release();
        connection.tls = SSL_new(tls);
        SSL_set_fd(connection.tls, connection.fd);
        if (SSL_accept(connection.tls) != 1 || !AcceptWebSocket(connection.tls)) {
          SSL_free(connection.tls);
          ::close(connection.fd);
          continue;
        }
      } else {
        websocket::stream<tcp::socket, false> ws(std::move(socket));
        ws.accept(error);
        if (error) continue;
        connection.fd = ws.next_layer().release();
      }
      ::fcntl(connection.fd, F_SETFL, ::fcntl(connection.fd, F_GETFL) | O_NONBLOCK);
      std::lock_guard lock(mutex);
      connections.push_back(connection);
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    size_t size = 0, threads = 1;
    if (std::sscanf(line.c_str(), "send %zu %zu", &size, &threads) < 1) continue;
    threads = std::clamp<size_t>(threads, 1, 64);
    std::vector<Connection> targets;
    {
      std::lock_guard lock(mutex);
      targets = connections;
    }
    const std::string frame = Frame(size);
    if (threads == 1) {
      SendToAll(targets, frame);
    } else {
      SendFromThreads(targets, frame, threads);
    }
    std::printf("sent %zu %lld\n", targets.size(), static_cast<long long>(SteadyNow()));
    std::fflush(stdout);
  }
  accepting.detach();  // blocked in accept; the process ends now
  std::_Exit(0);
}
