#include "support/rnp_simulator.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace zentiq::testing {

int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TestCertificates::TestCertificates() {
  char dir[] = "/tmp/zentiq_test_certs.XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  ok_ = RunProgram({"/bin/sh", ZENTIQ_MAKE_TEST_CERTS, dir_.string(), "2"}) == 0;
}

TestCertificates::~TestCertificates() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

Simulator::Simulator(const std::filesystem::path& certs, const std::string& name,
                     std::vector<std::string> extra_args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> args = {"/usr/bin/python3",
                                   ZENTIQ_RNP_SIMULATOR,
                                   "--cert",
                                   (certs / (name + ".pem")).string(),
                                   "--key",
                                   (certs / (name + ".key")).string(),
                                   "--generator",
                                   ZENTIQ_SAMPLE_NOMINATIONS_BIN,
                                   "--port",
                                   "0",
                                   "--stall-limit",
                                   "120"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) pid_ = -1;
  if (pid_ > 0) port_ = ReadPort(fds[0]);
  ::close(fds[0]);
}

Simulator::~Simulator() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Simulator::origin() const { return fmt::format("https://127.0.0.1:{}", port_); }

int Simulator::ReadPort(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return 0;
    line.append(buffer, static_cast<size_t>(n));
  }
  return std::atoi(line.c_str());
}

}  // namespace zentiq::testing
