// A real one-node JetStream server (Debian's nats-server) on a free loopback
// port, its store in a folder of its own; for the cluster queue's tests. On
// Windows (under wine) the Linux server is started through the peer
// launcher of support/peer_process.h.
#pragma once

#ifdef _WIN32
#include "support/peer_process.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_platform.h"
#include "support/test_socket.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace zentiq::testing {

inline constexpr const char* kNatsServer = "/usr/sbin/nats-server";

// A loopback port that was free a moment ago.
inline int FreeLoopbackPort() {
  const TestSocket fd = NewTestSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  TestSocketLength length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  CloseTestSocket(fd);
  return port;
}

inline bool AcceptsConnections(int port) {
  const TestSocket fd = NewTestSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  CloseTestSocket(fd);
  return connected;
}

class NatsServer {
 public:
  // `config`, when given, is the server's configuration file (its
  // authorization and tls blocks, say); the address, port and store stay
  // the test's.
  explicit NatsServer(std::string config = "") : port_(FreeLoopbackPort()), config_(std::move(config)) {
    folder_ = MakeTempFolder("zentiq-nats-").string();
    if (!config_.empty()) std::ofstream(folder_ + "/server.conf") << config_;
    Start();
  }
  ~NatsServer() {
    Stop();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server (again, on the same port and store) and waits until
  // it accepts connections; false when it did not within 20 s.
  bool Start() {
    if (running()) return true;
    std::vector<std::string> args = {kNatsServer, "-a", "127.0.0.1", "-p", std::to_string(port_), "-js",
                                     "-sd", folder_, "-n", "zentiq-test"};
    if (!config_.empty()) args.insert(args.begin() + 1, {"-c", folder_ + "/server.conf"});
#ifdef _WIN32
    server_ = LaunchedPeer(args, false, false, "KILL");
#else
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
#endif
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (running() && std::chrono::steady_clock::now() < deadline) {
      if (AcceptsConnections(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Kills the server (SIGKILL) and reaps it.
  void Stop() {
#ifdef _WIN32
    server_.Stop();
#else
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
#endif
  }

#ifdef _WIN32
  bool running() const { return server_.started(); }
#else
  bool running() const { return pid_ > 0; }
#endif
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::string config_;
  std::string folder_;
#ifdef _WIN32
  LaunchedPeer server_;
#else
  pid_t pid_ = -1;
#endif
};

}  // namespace zentiq::testing
