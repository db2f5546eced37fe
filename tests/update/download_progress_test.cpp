// The progress line of a download, driven with a clock of the test's own.
#include "update/download_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentiq {
namespace {

using namespace std::chrono_literals;
using Clock = DownloadProgress::Clock;

// Keeps what it is given; fails from the piece numbered `fail_at` on.
class KeptBody final : public http::BodySink {
 public:
  // pieces_ starts at -1, so the first piece is number 0, fail_at = 1 picks the second, and the
  // default of -1 matches none. A refused piece adds nothing to bytes.
  Status Append(std::string_view piece) override {
    if (++pieces_ == fail_at) return Fail("write x.part: No space left on device");
    bytes += piece.size();
    return {};
  }
  size_t bytes = 0;
  int fail_at = -1;

 private:
  int pieces_ = -1;
};

TEST(DownloadProgress, LineShowsReceivedTotalPercentAndRate) {
  struct Case {
    uint64_t received;
    int64_t total;
    double rate;
    const char* line;
  };
  // A total of -1 means unknown and leaves out total and percentage. The percentage is cut, not
  // rounded: 3355443 of 10485760 is just under 32% and shows 31%. It stops at 100% when more
  // arrives than announced, and a total of 0 counts as complete.
  const Case cases[] = {
      {0, 1000, 0, "Received 0 B of 1000 B (0%), 0 B/s"},
      {512, -1, 512, "Received 512 B, 512 B/s"},
      {1536, 3072, 1024, "Received 1.5 KiB of 3.0 KiB (50%), 1.0 KiB/s"},
      {3'355'443, 10'485'760, 1'153'434, "Received 3.2 MiB of 10.0 MiB (31%), 1.1 MiB/s"},
      {uint64_t{5} << 30, int64_t{10} << 30, 3 << 20, "Received 5.0 GiB of 10.0 GiB (50%), 3.0 MiB/s"},
      // A body that decodes to more than its announced (compressed) length.
      {4096, 1024, 0, "Received 4.0 KiB of 1.0 KiB (100%), 0 B/s"},
      {0, 0, 0, "Received 0 B of 0 B (100%), 0 B/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(DownloadProgress::Line(c.received, c.total, c.rate), c.line);
}

struct Step {
  std::chrono::milliseconds at;  // since the first byte
  size_t bytes;
};

// The text a download of `steps` shows, with `total` announced.
std::string Shown(bool on_terminal, int64_t total, const std::vector<Step>& steps) {
  KeptBody file;
  std::string shown;
  const Clock::time_point start{};
  Clock::time_point now = start;
  // The clock callback reads now by reference, so each step's time is in force before its piece is
  // appended.
  DownloadProgress progress(file, on_terminal, [&](std::string_view text) { shown += text; }, [&] { return now; });
  EXPECT_TRUE(progress.Announce(total).has_value());
  for (const Step& step : steps) {
    now = start + step.at;
    EXPECT_TRUE(progress.Append(std::string(step.bytes, 'x')).has_value());
  }
  progress.Finish();
  progress.Finish();
  EXPECT_EQ(file.bytes, [&] {
    size_t sum = 0;
    for (const Step& step : steps) sum += step.bytes;
    return sum;
  }());
  return shown;
}

TEST(DownloadProgress, RedrawsInPlaceOnATerminalAtMostFourTimesASecond) {
  // Pieces at 100 and 249 ms are counted but not drawn; at 250 ms the rate is all 3072 bytes over
  // 0.25 s, or 12.0 KiB/s. The last piece is already drawn at 1000 ms, so Finish adds just the
  // newline.
  const std::string shown = Shown(true, 4096, {{0ms, 1024}, {100ms, 1024}, {249ms, 512}, {250ms, 512}, {1000ms, 1024}});
  EXPECT_EQ(shown,
            "\rReceived 1.0 KiB of 4.0 KiB (25%), 0 B/s"
            "\rReceived 3.0 KiB of 4.0 KiB (75%), 12.0 KiB/s"
            "\rReceived 4.0 KiB of 4.0 KiB (100%), 4.0 KiB/s"
            "\n");
}

TEST(DownloadProgress, BlanksOutWhatALongerLineLeftOnTheTerminal) {
  // The second line has 27 characters and the third 24, so three spaces cover the rest.
  const std::string shown = Shown(true, -1, {{0ms, 1000}, {1000ms, 24}, {100000ms, 1}});
  EXPECT_EQ(shown,
            "\rReceived 1000 B, 0 B/s"
            "\rReceived 1.0 KiB, 1.0 KiB/s"
            "\rReceived 1.0 KiB, 10 B/s   "
            "\n");
}

TEST(DownloadProgress, WritesPlainLinesFiveSecondsApartElsewhere) {
  // The line at 5000 ms shows 4096 bytes over 5 s, 819 B/s. The piece at 6000 ms comes too soon
  // for a line, so Finish writes it: 5120 bytes over 6 s, 853 B/s.
  const std::string shown = Shown(false, -1, {{0ms, 1024}, {1000ms, 1024}, {4999ms, 1024}, {5000ms, 1024}, {6000ms, 1024}});
  EXPECT_EQ(shown,
            "Received 1.0 KiB, 0 B/s\n"
            "Received 4.0 KiB, 819 B/s\n"
            "Received 5.0 KiB, 853 B/s\n");
}

TEST(DownloadProgress, ShowsNothingWithoutBytesAndPassesTheSinksErrorsOn) {
  EXPECT_EQ(Shown(true, 100, {}), "");

  KeptBody file;
  file.fail_at = 1;
  std::string shown;
  DownloadProgress progress(file, false, [&](std::string_view text) { shown += text; });
  ASSERT_TRUE(progress.Append("abc").has_value());
  const Status failed = progress.Append("def");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "write x.part: No space left on device");
  // The count has not grown since the line for the first piece, so Finish adds no second one.
  progress.Finish();
  // Only what the file took is counted.
  EXPECT_EQ(shown, "Received 3 B, 0 B/s\n");
}

}  // namespace
}  // namespace zentiq
