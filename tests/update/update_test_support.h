// What the update tests share: the update simulator (tools/update_simulator)
// as a child process, a scratch working directory, and the log captured.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"
#include "support/test_platform.h"

namespace zentiq::testing {

// How the simulator serves: plain HTTP, or HTTPS with a certificate of the
// test CA that the update tests' build trusts.
enum class Scheme { kHttp, kHttps };

// The simulator with the given options on a free port; it records every
// request line into `record`.
class UpdateSimulator {
 public:
  UpdateSimulator(const std::filesystem::path& record, std::vector<std::string> options, Scheme scheme)
      : record_(record), scheme_(scheme), process_(Arguments(record, std::move(options), scheme)) {}

  bool running() const { return process_.running(); }
  std::string base_url() const {
    return fmt::format("{}://127.0.0.1:{}", scheme_ == Scheme::kHttps ? "https" : "http", process_.port());
  }

  // The request lines received so far ("GET /path?query HTTP/1.1").
  std::vector<std::string> RequestLines() const {
    std::vector<std::string> lines;
    std::ifstream in(record_, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static std::vector<std::string> Arguments(const std::filesystem::path& record, std::vector<std::string> options,
                                            Scheme scheme) {
    std::vector<std::string> args = {"/usr/bin/python3", ZENTIQ_UPDATE_SIMULATOR, "--port", "0", "--record",
                                     record.string()};
    if (scheme == Scheme::kHttps) {
      const std::filesystem::path certs = ZENTIQ_UPDATE_TEST_CERTS;
      args.insert(args.end(), {"--cert", PeerPath(certs / "server.pem"), "--key", PeerPath(certs / "server.key")});
    }
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }

  std::filesystem::path record_;
  Scheme scheme_;
  PeerProcess process_;
};

// Runs the test in a fresh directory of its own (downloads land in the
// current directory) and goes back afterwards.
class InScratchDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = MakeTempFolder("update_test.");
    ASSERT_FALSE(scratch_.empty());
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(scratch_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  // A simulator that records its requests into a file of the scratch directory.
  std::unique_ptr<UpdateSimulator> StartSimulator(std::vector<std::string> options, Scheme scheme = Scheme::kHttp) {
    auto simulator = std::make_unique<UpdateSimulator>(scratch_ / fmt::format("requests-{}.log", ++simulators_),
                                                       std::move(options), scheme);
    EXPECT_TRUE(simulator->running()) << "the update simulator did not start";
    return simulator;
  }

  // The names in the scratch directory other than the simulators' records.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("requests-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path scratch_;
  std::filesystem::path previous_;
  int simulators_ = 0;
};

// Standard error redirected into a file while the object lives.
class CapturedStderr {
 public:
  CapturedStderr() {
#ifdef _WIN32
    // Windows cannot remove a file that is open: it goes on destruction.
    folder_ = MakeTempFolder("update_test_stderr.");
    file_ = ::_open((folder_ / "stderr").string().c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    char path[] = "/tmp/update_test_stderr.XXXXXX";
    file_ = mkstemp(path);
    ::unlink(path);
#endif
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
#ifdef _WIN32
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
#endif
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::string Text() const {
#ifdef _WIN32
    std::ifstream in(folder_ / "stderr", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
#else
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) return text;
      text.append(buffer, static_cast<size_t>(n));
      at += n;
    }
#endif
  }

  // Blocks until `needle` occurs `times` times; false after 20 seconds.
  bool AwaitCount(std::string_view needle, size_t times) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count(needle) < times) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  size_t Count(std::string_view needle) const {
    const std::string text = Text();
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
#ifdef _WIN32
  std::filesystem::path folder_;
#endif
};

}  // namespace zentiq::testing
