// The run action in a child process on a real pseudo-terminal: raw mode
// during the start-up check, the closed question through the line reader,
// the password read without echo, and the console mode put back after.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/prompts.h"
#include "app/startup.h"

namespace zentiq {
namespace {

std::string ModeFlags(const char* label) {
  termios t{};
  tcgetattr(STDIN_FILENO, &t);
  return fmt::format("{} icanon={:d} echo={:d} isig={:d}\n", label, (t.c_lflag & ICANON) != 0,
                     (t.c_lflag & ECHO) != 0, (t.c_lflag & ISIG) != 0);
}

// Runs in the forked child, on the pseudo-terminal: the real application
// with an update offer that reports the console mode and asks a question.
[[noreturn]] void RunChild() {
  downloadUpdateIfAvailable = [](CustomTerminal& terminal, const VelnorArgs& args) -> Status {
    if (auto w = terminal.Write(ModeFlags("during")); !w) return Fail(w.error());
    auto answer = AskObjectivesQuestion(terminal, "Download " + args.Version + "?",
                                        std::map<std::string, std::string>{{"Y", "Yes"}, {"N", "No"}});
    if (!answer) return Fail(answer.error());
    if (auto w = terminal.Write("chose " + *answer + "\n"); !w) return Fail(w.error());
    return {};
  };
  WaitGroup wait_group;
  wait_group.Add(1);
  Cli cli = GenerateCliApp("9.9.9", "", "Zentiq", wait_group);
  const Status status = cli.App.Run({"zentiq", "run", "-N", "x"});
  std::string report = ModeFlags("after");
  report += status ? "status ok\n" : "status " + status.error().message() + "\n";
  report += fmt::format("password [{}] count {}\n", cli.Config->DbPassword == "scret" ? "expected" : "other",
                        wait_group.Count());
  (void)!::write(STDOUT_FILENO, report.data(), report.size());
  ::_exit(0);
}

class TerminalSession {
 public:
  TerminalSession() {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) RunChild();
  }
  ~TerminalSession() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until `text` has appeared (generous deadline); gives all read so far.
  bool ExpectOutput(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Output().find(text, consumed_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, n);
      }
    }
    consumed_ = Output().find(text, consumed_) + text.size();
    return true;
  }
  // Keys typed before the password read has switched echo off would reach
  // the console while it is still in line mode: wait for the switch.
  bool WaitUntilEchoIsOff() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    termios t{};
    while (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::usleep(1000);
    }
    return (t.c_lflag & ECHO) == 0;
  }
  void Send(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // The output with the terminal's own CR before each LF folded away.
  std::string Output() const {
    std::string folded;
    for (size_t i = 0; i < output_.size(); ++i) {
      if (output_[i] == '\r' && i + 1 < output_.size() && (output_[i + 1] == '\n' || output_[i + 1] == '\r')) continue;
      folded += output_[i];
    }
    return folded;
  }
  std::string Since(size_t from) const { return Output().substr(from); }
  size_t Position() const { return consumed_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  size_t consumed_ = 0;
};

TEST(TerminalSession, QuestionInRawModeThenPasswordWithoutEcho) {
  TerminalSession session;
  ASSERT_TRUE(session.ExpectOutput("during icanon=0 echo=0 isig=0\n")) << session.Output();
  ASSERT_TRUE(session.ExpectOutput("Download 9.9.9? [Type in any of:  N, Y]\nN) No\nY) Yes\n"));
  session.Send("maybe\r");
  ASSERT_TRUE(session.ExpectOutput("Your answer is not among those provided. Try Again.\n"));
  ASSERT_TRUE(session.ExpectOutput("Download 9.9.9? [Type in any of:  N, Y]\nN) No\nY) Yes\n"));
  session.Send(" y \r");
  ASSERT_TRUE(session.ExpectOutput("chose Yes\n"));
  ASSERT_TRUE(session.ExpectOutput("Enter the Database password:\n"));
  const size_t before_typing = session.Position();
  ASSERT_TRUE(session.WaitUntilEchoIsOff());
  session.Send("se\x7f");
  session.Send("cret\r");
  ASSERT_TRUE(session.ExpectOutput("\nDatabase password received\n"));
  EXPECT_EQ(session.Since(before_typing).find("cret"), std::string::npos) << "the password was echoed";
  ASSERT_TRUE(session.ExpectOutput("after icanon=1 echo=1 isig=1\nstatus ok\npassword [expected] count 0\n"));
}

TEST(TerminalSession, EndOfInputAtEachPromptFailsAndRestoresTheConsole) {
  struct Case {
    std::vector<std::string> keys;  // sent once the question, then the password prompt, is shown
    const char* report;
  };
  const Case cases[] = {
      {{"\x03"}, "after icanon=1 echo=1 isig=1\nstatus EOF\npassword [other] count 1\n"},
      {{"\x04"}, "after icanon=1 echo=1 isig=1\nstatus EOF\npassword [other] count 1\n"},
      {{"n\r", "\x04"}, "after icanon=1 echo=1 isig=1\nstatus EOF\npassword [other] count 1\n"},
      {{"n\r", "\r"}, "after icanon=1 echo=1 isig=1\nstatus ok\npassword [other] count 0\n"},  // empty password
  };
  for (const Case& c : cases) {
    TerminalSession session;
    ASSERT_TRUE(session.ExpectOutput("N) No\nY) Yes\n"));
    session.Send(c.keys[0]);
    if (c.keys.size() > 1) {
      ASSERT_TRUE(session.ExpectOutput("Enter the Database password:\n"));
      ASSERT_TRUE(session.WaitUntilEchoIsOff());
      session.Send(c.keys[1]);
    }
    EXPECT_TRUE(session.ExpectOutput(c.report)) << session.Output();
  }
}

}  // namespace
}  // namespace zentiq
