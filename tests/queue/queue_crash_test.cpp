// A publisher process is killed with SIGKILL again and again; after each
// kill, every publish it reported as done must be in the subscriber queues,
// in order and once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "queue/local/queue.h"
#include "test_support.h"

extern char** environ;

namespace zentiq {
namespace {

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
  explicit AckReader(int fd) : fd_(fd) {}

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
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(patience.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
      if (pending_.substr(0, end) != std::to_string(acks_)) in_sequence_ = false;
      ++acks_;
    }
    return true;
  }

  int fd_;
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
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string round_text = std::to_string(round);
    char* argv[] = {const_cast<char*>(ZENTIQ_QUEUE_CRASH_PUBLISHER), const_cast<char*>(round_text.c_str()),
                    nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, ZENTIQ_QUEUE_CRASH_PUBLISHER, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    ASSERT_EQ(spawned, 0);

    AckReader reader(fds[0]);
    if (round % 5 == 4) {
      // Sometimes the kill comes early, possibly while the stores open.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(0, 80)(random)));
    } else {
      EXPECT_TRUE(reader.AwaitAcks(std::uniform_int_distribution(1, 400)(random)));
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "publisher ended on its own";
    reader.ReadToEnd();
    close(fds[0]);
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
