// Helpers of the messaging tests: a private home directory, a clock moved
// by hand, and synchronous takes from a queue.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/stop_rendezvous.h"
#include "core/time.h"
#include "queue/local/home_directory.h"
#include "queue/local/message_handoff.h"
#include "queue/local/queue.h"
#include "scheduling/clock.h"
#include "support/fake_clock.h"
#include "support/test_platform.h"

namespace zentiq::testing {

#ifndef _WIN32
// Points $HOME at a fresh temporary folder for the object's lifetime, so
// that nothing is written into the real home directory. Construct it before
// any thread of the test starts.
class TempHome {
 public:
  TempHome() {
    dir_ = MakeTempFolder("zentiq-queue-");
    if (dir_.empty()) ADD_FAILURE() << "mkdtemp failed";
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    SetEnv("HOME", dir_.c_str());
  }
  ~TempHome() {
    if (old_home_) {
      SetEnv("HOME", old_home_->c_str());
    } else {
      UnsetEnv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  // True while nothing was written into the home folder.
  bool untouched() const { return std::filesystem::is_empty(dir_); }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_;
};
#else
// On Windows the queue lives in the profile folder of the known-folder API,
// which no variable of the process moves: the test works in the real profile
// folder, which must be a throwaway one (the wine prefix that the suite's
// runner makes says so with ZENTIQ_TEST_THROWAWAY_PROFILE=1), and what the
// test added to it is removed on destruction. Tests that use it must not run
// side by side (the suite gives them one resource lock).
class TempHome {
 public:
  TempHome() {
    if (std::getenv("ZENTIQ_TEST_THROWAWAY_PROFILE") == nullptr) {
      ADD_FAILURE() << "the queue tests write into the profile folder: run them in a throwaway one "
                       "(tests/windows/run_suite) with ZENTIQ_TEST_THROWAWAY_PROFILE=1";
      return;
    }
    Result<std::filesystem::path> home = UserHomeDir();
    if (!home) {
      ADD_FAILURE() << home.error().message();
      return;
    }
    dir_ = *home;
    before_ = Entries();
  }
  ~TempHome() {
    for (const std::filesystem::path& added : AddedEntries()) {
      std::error_code ec;
      std::filesystem::remove_all(added, ec);
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  bool untouched() const { return AddedEntries().empty(); }

 private:
  std::set<std::filesystem::path> Entries() const {
    std::set<std::filesystem::path> entries;
    std::error_code ec;
    if (dir_.empty()) return entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) entries.insert(entry.path());
    return entries;
  }
  std::vector<std::filesystem::path> AddedEntries() const {
    std::vector<std::filesystem::path> added;
    for (const std::filesystem::path& entry : Entries()) {
      if (!before_.contains(entry)) added.push_back(entry);
    }
    return added;
  }

  std::filesystem::path dir_;
  std::set<std::filesystem::path> before_;
};
#endif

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
