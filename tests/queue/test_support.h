// Helpers of the messaging tests: a private home directory, a clock moved
// by hand, and synchronous takes from a queue.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/stop_rendezvous.h"
#include "core/time.h"
#include "queue/local/message_handoff.h"
#include "queue/local/queue.h"
#include "scheduling/clock.h"
#include "support/fake_clock.h"

namespace zentiq::testing {

// Points $HOME at a fresh temporary folder for the object's lifetime, so
// that nothing is written into the real home directory. Construct it before
// any thread of the test starts.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zentiq-queue-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
};


// One Dequeue with a receiver that takes the message at once.
struct Taken {
  Status status;
  std::optional<QueuedMessage> message;
};

// The whole contents of a file, and a file written anew.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void WriteFile(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

inline Taken Take(Queue& queue, std::string_view subscriberId) {
  MessageHandoff handoff;
  std::optional<QueuedMessage> received;
  handoff.SetReadyCallback([&] { received = handoff.TryReceive(); });
  Status status = queue.Dequeue(subscriberId, handoff);
  return Taken{std::move(status), std::move(received)};
}

// Dequeues until the subscriber queue is empty. Stale keys show as
// "<stale>"; any other error fails the test.
inline std::vector<std::string> Drain(Queue& queue, std::string_view subscriberId) {
  std::vector<std::string> out;
  while (true) {
    Taken taken = Take(queue, subscriberId);
    if (taken.status) {
      out.push_back(taken.message ? taken.message->data : "<not received>");
      continue;
    }
    if (taken.status.error().Is(ErrorCode::kStaleMessage)) {
      out.push_back("<stale>");
      continue;
    }
    EXPECT_NE(taken.status.error().message().find("prefix queue is empty"), std::string::npos)
        << taken.status.error().message();
    return out;
  }
}

}  // namespace zentiq::testing
