// The physical limit of a fan-out on this machine, for websocket_bench.py:
// a bare WebSocket sender without queue, leases or pacing.
//
//   bare_sender
//     Listens on 127.0.0.1 (a port the system chooses) and prints
//     "port <n>"; completes the opening handshake of every client that
//     connects (ws_load_client hold). Reads commands, one per line:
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
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

// Writes `frame` to every descriptor; returns when the last byte is in a
// socket buffer.
void SendToAll(std::span<const int> fds, const std::string& frame) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<size_t> sent(fds.size(), 0);
  size_t pending = 0;
  auto write_more = [&](size_t i) {
    while (sent[i] < frame.size()) {
      const ssize_t n = ::write(fds[i], frame.data() + sent[i], frame.size() - sent[i]);
      if (n < 0) return errno == EAGAIN;  // false: the connection failed
      sent[i] += static_cast<size_t>(n);
    }
    return false;  // done
  };
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!write_more(i)) continue;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event);
    ++pending;
  }
  std::vector<epoll_event> ready(1024);
  while (pending > 0) {
    const int n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 1000);
    for (int k = 0; k < n; ++k) {
      const size_t i = ready[k].data.u64;
      if (write_more(i)) continue;
      epoll_ctl(epoll, EPOLL_CTL_DEL, fds[i], nullptr);
      --pending;
    }
  }
  ::close(epoll);
}

// SendToAll() on `threads` threads, each with its share of `fds`.
void SendFromThreads(const std::vector<int>& fds, const std::string& frame, size_t threads) {
  std::vector<std::thread> senders;
  const size_t share = (fds.size() + threads - 1) / threads;
  for (size_t first = 0; first < fds.size(); first += share) {
    const std::span<const int> slice(fds.data() + first, std::min(share, fds.size() - first));
    senders.emplace_back([slice, &frame] { SendToAll(slice, frame); });
  }
  for (std::thread& sender : senders) sender.join();
}

}  // namespace

int main() {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("port %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  std::mutex mutex;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket, false>>> connections;
  std::thread accepting([&] {
    while (true) {
      boost::system::error_code error;
      tcp::socket socket(io);
      acceptor.accept(socket, error);
      if (error) return;
      auto ws = std::make_unique<websocket::stream<tcp::socket, false>>(std::move(socket));
      ws->accept(error);
      if (error) continue;
      const int fd = ws->next_layer().native_handle();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      std::lock_guard lock(mutex);
      connections.push_back(std::move(ws));
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    size_t size = 0, threads = 1;
    if (std::sscanf(line.c_str(), "send %zu %zu", &size, &threads) < 1) continue;
    threads = std::clamp<size_t>(threads, 1, 64);
    std::vector<int> fds;
    {
      std::lock_guard lock(mutex);
      for (const auto& ws : connections) fds.push_back(ws->next_layer().native_handle());
    }
    const std::string frame = Frame(size);
    if (threads == 1) {
      SendToAll(fds, frame);
    } else {
      SendFromThreads(fds, frame, threads);
    }
    std::printf("sent %zu %lld\n", fds.size(), static_cast<long long>(SteadyNow()));
    std::fflush(stdout);
  }
  accepting.detach();  // blocked in accept; the process ends now
  std::_Exit(0);
}
