#include "app/line_reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace zentiq {
namespace {

// A line reader whose keys come from one pipe and whose output goes to another.
class LineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(keys_), 0);
    ASSERT_EQ(::pipe(screen_), 0);
    ::fcntl(screen_[0], F_SETFL, O_NONBLOCK);
    reader_ = std::make_unique<ConsoleLineReader>(keys_[0], screen_[1], ConsoleLineReader::Options{});
  }
  void TearDown() override {
    reader_.reset();
    for (int fd : {keys_[0], keys_[1], screen_[0], screen_[1]}) ::close(fd);
  }

  void Type(std::string_view bytes) { ASSERT_EQ(::write(keys_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void CloseKeys() {
    ::close(keys_[1]);
    keys_[1] = ::open("/dev/null", O_WRONLY);
  }
  // Everything drawn so far.
  std::string Screen() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(screen_[0], buffer, sizeof buffer)) > 0;) drawn_.append(buffer, n);
    return drawn_;
  }
  // Waits (generously) until the screen holds `text`.
  bool WaitForScreen(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Screen().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{screen_[0], POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    return true;
  }

  int keys_[2];
  int screen_[2];
  std::string drawn_;
  std::unique_ptr<ConsoleLineReader> reader_;
};

TEST_F(LineReaderTest, EditingKeysShapeTheLine) {
  struct Case {
    const char* keys;
    const char* line;
  };
  const Case cases[] = {
      {"yes\r", "yes"},
      {"yes\n", "yes"},
      {"yef\x7fs\r", "yes"},
      {"yef\bs\r", "yes"},
      {"\x7f\x7fy\r", "y"},
      {"ys\x1b[De\r", "yes"},                 // Left, then insert
      {"es\x1b[Hy\x1b[F!\r", "yes!"},         // Home, End
      {"es\x01y\x05!\r", "yes!"},              // Ctrl+A, Ctrl+E
      {"yxs\x1b[D\x1b[D\x1b[3~\r", "ys"},      // Delete under the cursor
      {"yxs\x02\x02\x04\r", "ys"},             // Ctrl+B twice, Ctrl+D deletes on a non-empty line
      {"abc def\x17yes\r", "abc yes"},         // Ctrl+W
      {"abc\x15yes\r", "yes"},                 // Ctrl+U
      {"yes\x1bOD\x1bOD\x0b\r", "y"},          // SS3 Left twice, Ctrl+K
      {"\xC3\xA9t\xC3\xA9\x7f\r", "\xC3\xA9t"}, // backspace removes a whole character
      {"y\x1b[1;5Ces\r", "yes"},               // an unbound sequence is ignored
  };
  for (const Case& c : cases) {
    Type(c.keys);
    auto line = reader_->ReadLine();
    ASSERT_TRUE(line.has_value()) << c.keys;
    EXPECT_EQ(*line, c.line) << c.keys;
  }
}

TEST_F(LineReaderTest, InterruptAndEndOfInputEndTheLineWithEof) {
  for (const char* keys : {"abc\x03", "\x04"}) {
    Type(keys);
    auto line = reader_->ReadLine();
    ASSERT_FALSE(line.has_value()) << keys;
    EXPECT_TRUE(line.error().Is(ErrorCode::kEndOfInput));
    EXPECT_EQ(line.error().message(), "EOF");
  }
  Type("partial");
  CloseKeys();
  EXPECT_TRUE(reader_->ReadLine().error().Is(ErrorCode::kEndOfInput));
}

TEST_F(LineReaderTest, CarriageReturnLineFeedIsOneEnter) {
  Type("one\r\ntwo\r\n\r");
  EXPECT_EQ(reader_->ReadLine().value(), "one");
  EXPECT_EQ(reader_->ReadLine().value(), "two");
  EXPECT_EQ(reader_->ReadLine().value(), "");
}

TEST_F(LineReaderTest, HistoryWalksEarlierLines) {
  Type("first\rsecond\r\x1b[A\x1b[A\r\x1b[A\x1b[A\x1b[A\x1b[B\r");
  EXPECT_EQ(reader_->ReadLine().value(), "first");
  EXPECT_EQ(reader_->ReadLine().value(), "second");
  EXPECT_EQ(reader_->ReadLine().value(), "first");
  EXPECT_EQ(reader_->ReadLine().value(), "second");
}

TEST_F(LineReaderTest, PromptEchoAndLineFeedsOnScreen) {
  ASSERT_EQ(reader_->Write("Question?\nN) No\n").value(), 16u);
  EXPECT_EQ(Screen(), "Question?\r\nN) No\r\n");
  Type("n\r");
  ASSERT_EQ(reader_->ReadLine().value(), "n");
  EXPECT_NE(Screen().find(">n"), std::string::npos);
  EXPECT_TRUE(Screen().ends_with("\r\n"));

  // Text without a final line feed: the next prompt starts on a fresh line.
  drawn_.clear();
  reader_->Write("no line feed").value();
  Type("\r");
  reader_->ReadLine().value();
  EXPECT_TRUE(Screen().starts_with("no line feed\r\n\r\x1b[J>")) << Screen();
}

TEST_F(LineReaderTest, WriteDuringEditingRedrawsThePartialLineBelow) {
  auto line = std::async(std::launch::async, [&] { return reader_->ReadLine(); });
  Type("pa");
  ASSERT_TRUE(WaitForScreen(">pa"));
  drawn_.clear();
  reader_->Write("update found\n").value();
  EXPECT_TRUE(Screen().starts_with("\r\x1b[Jupdate found\r\n\r\x1b[J>pa")) << Screen();
  Type("rt\r");
  EXPECT_EQ(line.get().value(), "part");
}

// A sequence ends at the first byte that cannot belong to it, and that byte
// is a key of its own.
TEST_F(LineReaderTest, BrokenAndLoneSequencesNeverSwallowTheNextKey) {
  struct Case {
    const char* keys;
    std::vector<std::string> lines;  // "EOF" for the end-of-input error
  };
  const Case cases[] = {
      {"ab\x1b\rcd\r", {"ab", "cd"}},                      // lone Esc, then Enter
      {"ab\x1b\x03", {"EOF"}},                               // lone Esc, then Ctrl+C
      {"a\x1bxb\r", {"axb"}},                               // Alt+x types x
      {"\x1b\x1b[Dx\r", {"x"}},                              // Esc, then a whole Left
      {"a\x1b[1\rb\r", {"a", "b"}},                         // CSI cut off by Enter
      {"a\x1bO\x03", {"EOF"}},                               // SS3 cut off by Ctrl+C
      {"a\xC3" "b\r", {"a\xEF\xBF\xBD" "b"}},               // stray lead byte
      {"\xE2\x82\r", {"\xEF\xBF\xBD"}},                      // cut-off sequence, then Enter
      {"\xE2\x03", {"EOF"}},                                 // lead byte, then Ctrl+C
      {"\xF0\x9F\x98\x80\xE2\x82\xAC\x80z\r", {"\xF0\x9F\x98\x80\xE2\x82\xAC\xEF\xBF\xBDz"}},
      {"\xED\xA0x\r", {"\xEF\xBF\xBD\xEF\xBF\xBDx"}},  // a surrogate: both bytes broken
  };
  // All keys in one stream, closed at the end, so that a swallowed key
  // shows as a wrong line rather than as a read that waits for ever.
  for (const Case& c : cases) Type(c.keys);
  CloseKeys();
  for (const Case& c : cases) {
    for (const std::string& expected : c.lines) {
      auto line = reader_->ReadLine();
      if (expected == "EOF") {
        ASSERT_FALSE(line.has_value()) << c.keys;
        EXPECT_TRUE(line.error().Is(ErrorCode::kEndOfInput)) << c.keys;
      } else {
        ASSERT_TRUE(line.has_value()) << c.keys;
        EXPECT_EQ(*line, expected) << c.keys;
      }
    }
  }
  EXPECT_TRUE(reader_->ReadLine().error().Is(ErrorCode::kEndOfInput));  // nothing left over
}

TEST(ConsoleLineReader, FailedReadIsTheEndOfInput) {
  const int directory = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  for (int fd : {-1, directory}) {
    ConsoleLineReader reader(fd, -1, {});
    auto line = reader.ReadLine();
    ASSERT_FALSE(line.has_value());
    EXPECT_TRUE(line.error().Is(ErrorCode::kEndOfInput)) << fd;
    EXPECT_EQ(line.error().message(), "EOF");
  }
  ::close(directory);
}

}  // namespace
}  // namespace zentiq
