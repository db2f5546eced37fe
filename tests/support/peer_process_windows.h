// The Windows side of support/peer_process.h: the Linux peers of a test
// under wine, started and ended by tests/support/peer_launcher.py over
// loopback. Include support/peer_process.h, not this file.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zentiq::testing {

namespace peer_launcher {

inline void StartWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
    } else {
      out += c;
    }
  }
  return out + '"';
}

// A connection to the launcher with the request sent; INVALID_SOCKET when
// there is no launcher (ZENTIQ_TEST_PEER_LAUNCHER unset) or it did not answer.
inline SOCKET Request(const std::vector<std::string>& args, bool wait, bool relay_stdout, bool keep_stderr,
                      const char* signal) {
  StartWinsock();
  const char* port = std::getenv("ZENTIQ_TEST_PEER_LAUNCHER");
  if (port == nullptr) return INVALID_SOCKET;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  // Every wait on the launcher has a deadline.
  const DWORD timeout_ms = 60'000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
  std::string line = "{\"args\": [";
  for (size_t i = 0; i < args.size(); ++i) line += (i ? ", " : "") + JsonString(args[i]);
  line += std::string("], \"wait\": ") + (wait ? "true" : "false") + ", \"stdout\": " +
          (relay_stdout ? "true" : "false") + ", \"stderr\": " + (keep_stderr ? "true" : "false") +
          ", \"signal\": " + JsonString(signal) + "}\n";
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(s, line.data(), static_cast<int>(line.size()), 0) != static_cast<int>(line.size())) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Reads up to the first line end (or the end of the stream); empty on a
// timeout or error.
inline std::string ReadLine(SOCKET s) {
  std::string line;
  char c;
  while (line.size() < 4096 && ::recv(s, &c, 1, 0) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace peer_launcher

// One peer started by the launcher, its standard output relayed when
// `relay_stdout`, its standard error kept when `keep_stderr`; ended by Stop()
// or on destruction:
// the launcher signals it (`signal`: "TERM" or "KILL"), reaps it and then
// closes the connection, which Stop() waits for.
class LaunchedPeer {
 public:
  LaunchedPeer() = default;
  LaunchedPeer(const std::vector<std::string>& args, bool relay_stdout, bool keep_stderr, const char* signal)
      : socket_(peer_launcher::Request(args, false, relay_stdout, keep_stderr, signal)) {}
  ~LaunchedPeer() { Stop(); }
  LaunchedPeer(LaunchedPeer&& other) noexcept : socket_(std::exchange(other.socket_, INVALID_SOCKET)) {}
  LaunchedPeer& operator=(LaunchedPeer&& other) noexcept {
    if (this != &other) {
      Stop();
      socket_ = std::exchange(other.socket_, INVALID_SOCKET);
    }
    return *this;
  }

  bool started() const { return socket_ != INVALID_SOCKET; }
  // The first line of the peer's standard output (relayed).
  std::string ReadLine() { return started() ? peer_launcher::ReadLine(socket_) : std::string(); }

  void Stop() {
    if (socket_ == INVALID_SOCKET) return;
    ::shutdown(socket_, SD_SEND);
    char buffer[4096];
    while (::recv(socket_, buffer, sizeof buffer, 0) > 0) {
    }
    ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

// Runs a program to its end; gives its exit status, -1 when it could not
// run or did not exit normally.
inline int RunProgram(std::vector<std::string> args) {
  SOCKET s = peer_launcher::Request(args, true, false, true, "TERM");
  if (s == INVALID_SOCKET) return -1;
  // The launcher gives a program two minutes.
  const DWORD timeout_ms = 150'000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
  const std::string status = peer_launcher::ReadLine(s);
  ::closesocket(s);
  return status.empty() ? -1 : std::atoi(status.c_str());
}

// A peer that prints its port on the first line of its standard output once
// it listens. Terminated and reaped on destruction.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args) : peer_(args, true, true, "TERM") {
    if (peer_.started()) port_ = std::atoi(peer_.ReadLine().c_str());
  }

  bool running() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  LaunchedPeer peer_;
  int port_ = 0;
};

// A loopback port where nothing listens: bound, never listened to, so a
// connection to it is refused. Released on destruction.
class ClosedPort {
 public:
  ClosedPort() {
    peer_launcher::StartWinsock();
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~ClosedPort() { ::closesocket(socket_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  // 0 when no port could be had.
  int port() const { return port_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

}  // namespace zentiq::testing
