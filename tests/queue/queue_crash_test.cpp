// A publisher process is killed with SIGKILL (on Windows TerminateProcess)
// again and again; after each kill, every publish it reported as done must
// be in the subscriber queues, in order and once.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "queue/local/queue.h"
#include "test_support.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace zentiq {
namespace {

// The publisher process of one round, its standard output on a pipe.
class Publisher {
 public:
#ifdef _WIN32
  explicit Publisher(int round) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_, &write_end, &inherit, 0)) return;
    SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::string command = fmt::format("\"{}\" {}", ZENTIQ_QUEUE_CRASH_PUBLISHER, round);
    PROCESS_INFORMATION info{};
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      CloseHandle(info.hThread);
      process_ = info.hProcess;
    }
    CloseHandle(write_end);
  }
  ~Publisher() {
    if (process_ != nullptr) {
      Kill();
      CloseHandle(process_);
    }
    if (read_ != nullptr) CloseHandle(read_);
  }
  bool started() const { return process_ != nullptr; }

  // Some bytes of its output; empty on its end or when none came within
  // `patience`.
  std::string ReadSome(std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr)) return "";
      if (available > 0) break;
      if (std::chrono::steady_clock::now() >= deadline) return "";
      Sleep(5);
    }
    char chunk[4096];
    DWORD n = 0;
    if (!ReadFile(read_, chunk, sizeof chunk, &n, nullptr)) return "";
    return std::string(chunk, n);
  }

  // Ends it at once; false when it had ended on its own.
  bool Kill() {
    constexpr UINT kKilled = 0xdead;
    DWORD status = 0;
    if (GetExitCodeProcess(process_, &status) && status != STILL_ACTIVE) return status == kKilled;
    TerminateProcess(process_, kKilled);
    if (WaitForSingleObject(process_, 60'000) != WAIT_OBJECT_0) return false;
    return GetExitCodeProcess(process_, &status) && status == kKilled;
  }

 private:
  HANDLE process_ = nullptr;
  HANDLE read_ = nullptr;
#else
  explicit Publisher(int round) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string round_text = std::to_string(round);
    char* argv[] = {const_cast<char*>(ZENTIQ_QUEUE_CRASH_PUBLISHER), const_cast<char*>(round_text.c_str()),
                    nullptr};
    if (posix_spawn(&pid_, ZENTIQ_QUEUE_CRASH_PUBLISHER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    read_ = fds[0];
  }
  ~Publisher() {
    if (pid_ > 0) Kill();
    if (read_ >= 0) close(read_);
  }
  bool started() const { return pid_ > 0; }

  std::string ReadSome(std::chrono::milliseconds patience) {
    pollfd pfd{read_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(patience.count())) <= 0) return "";
    char chunk[4096];
    const ssize_t n = read(read_, chunk, sizeof chunk);
    return n > 0 ? std::string(chunk, static_cast<size_t>(n)) : "";
  }

  bool Kill() {
    const pid_t pid = std::exchange(pid_, -1);
    kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
#endif
};

using testing::Drain;

constexpr int kRounds = 20;
const std::string kType = "t";

std::unique_ptr<Queue> OpenCrashQueue() {
  Result<std::unique_ptr<Queue>> queue =
      NewQueue(Context::Background(), "CrashQueue", std::make_shared<const std::vector<std::string>>());
  EXPECT_TRUE(queue.has_value());
  Status opened = (*queue)->Open();
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return std::move(*queue);
}

// The publisher's acknowledgements: "<n>\n" for n = 0, 1, 2...
class AckReader {
 public:
  explicit AckReader(Publisher& publisher) : publisher_(publisher) {}

  // Reads until at least `count` acks arrived; false on end of output or
  // after the patience ran out.
  bool AwaitAcks(int count) {
    while (acks_ < count) {
      if (!ReadSome(testing::kPatience)) return false;
    }
    return true;
  }
  // Reads what is left once the writer is gone.
  void ReadToEnd() {
    while (ReadSome(testing::kPatience)) {
    }
  }
  int acks() const { return acks_; }
  bool in_sequence() const { return in_sequence_; }

 private:
  bool ReadSome(std::chrono::milliseconds patience) {
    const std::string chunk = publisher_.ReadSome(patience);
    if (chunk.empty()) return false;
    pending_ += chunk;
    for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
      if (pending_.substr(0, end) != std::to_string(acks_)) in_sequence_ = false;
      ++acks_;
    }
    return true;
  }

  Publisher& publisher_;
  std::string pending_;
  int acks_ = 0;
  bool in_sequence_ = true;
};

TEST(QueueCrash, EveryAcknowledgedPublishSurvivesSigkillInOrderAndOnce) {
  testing::TempHome home;
  {
    std::unique_ptr<Queue> queue = OpenCrashQueue();
    ASSERT_TRUE(queue->Subscribe("drained", std::vector<std::string>{kType}).has_value());
    ASSERT_TRUE(queue->Subscribe("kept", std::vector<std::string>{kType}).has_value());
    ASSERT_TRUE(queue->Close().has_value());
  }

  std::mt19937 random(20240601);
  std::vector<std::string> published;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    Publisher publisher(round);
    ASSERT_TRUE(publisher.started());

    AckReader reader(publisher);
    if (round % 5 == 4) {
      // Sometimes the kill comes early, possibly while the stores open.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 80)(random)));
    } else {
      EXPECT_TRUE(reader.AwaitAcks(std::uniform_int_distribution(1, 400)(random)));
    }
    EXPECT_TRUE(publisher.Kill()) << "publisher ended on its own";
    reader.ReadToEnd();
    EXPECT_TRUE(reader.in_sequence());

    // What the publisher acknowledged must be there; the publish that was
    // under way when it died may be there too.
    std::unique_ptr<Queue> queue = OpenCrashQueue();
    const std::vector<std::string> drained = Drain(*queue, "drained");
    ASSERT_TRUE(queue->Close().has_value());
    EXPECT_GE(drained.size(), static_cast<size_t>(reader.acks()));
    EXPECT_LE(drained.size(), static_cast<size_t>(reader.acks()) + 1);
    for (size_t i = 0; i < drained.size(); ++i) {
      ASSERT_EQ(drained[i], fmt::format("{}:{}", round, i));
    }
    published.insert(published.end(), drained.begin(), drained.end());
  }

  // The other subscriber's queue has grown through every crash and restart.
  std::unique_ptr<Queue> queue = OpenCrashQueue();
  EXPECT_EQ(Drain(*queue, "kept"), published);
  EXPECT_TRUE(queue->Close().has_value());
}

}  // namespace
}  // namespace zentiq
