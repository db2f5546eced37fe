// The run action in a child process on a real pseudo-terminal: raw mode
// during the start-up check, the closed question through the line reader,
// the password read without echo, and the console mode put back after,
// also when a signal ends the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/prompts.h"
#include "app/startup.h"
#include "core/duration.h"

namespace zentiq {
namespace {

std::string ModeFlags(const char* label, int fd = STDIN_FILENO) {
  termios t{};
  tcgetattr(fd, &t);
  return fmt::format("{} icanon={:d} echo={:d} isig={:d}\n", label, (t.c_lflag & ICANON) != 0,
                     (t.c_lflag & ECHO) != 0, (t.c_lflag & ISIG) != 0);
}

// How the child starts.
struct ChildSetup {
  bool interrupt_ignored = false;  // as under `trap '' INT`
};

volatile sig_atomic_t g_suspend_requests = 0;
extern "C" void CountSuspendRequest(int) { g_suspend_requests = g_suspend_requests + 1; }

// Runs in the forked child, on the pseudo-terminal: the real application
// with an update offer that reports the console mode and asks a question.
// The report names the password read and how often the suspend key raised
// SIGTSTP (counted: the kernel would not stop this orphaned process group).
[[noreturn]] void RunChild(ChildSetup setup) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT ends the child without a core file
  if (setup.interrupt_ignored) ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTSTP, CountSuspendRequest);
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
  report += fmt::format("password {} count {} suspend requests {}\n", QuoteText(cli.Config->DbPassword),
                        wait_group.Count(), static_cast<int>(g_suspend_requests));
  (void)!::write(STDOUT_FILENO, report.data(), report.size());
  ::_exit(0);
}

class TerminalSession {
 public:
  explicit TerminalSession(ChildSetup setup = {}) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) RunChild(setup);
    // The test's own handle on the terminal keeps its mode readable after
    // the child has ended.
    if (pid_ > 0) terminal_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~TerminalSession() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) ::close(terminal_);
    if (master_ >= 0) ::close(master_);
  }

  // Sends `signal_number` to the child and waits for it to end; gives the
  // signal that ended it, or 0 when it ended otherwise or not in time.
  int KillAndWait(int signal_number) {
    ::kill(pid_, signal_number);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      ::usleep(1000);
    }
    if (ended != pid_) return 0;
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  // The terminal's mode as ModeFlags() gives it.
  std::string Mode(const char* label) const { return ModeFlags(label, terminal_); }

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
  // Declines the update and waits until the password read has turned echo off.
  bool ReachPasswordRead() {
    if (!ExpectOutput("N) No\nY) Yes\n")) return false;
    Send("n\r");
    return ExpectOutput("Enter the Database password:\n") && WaitUntilEchoIsOff();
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
  // The output from `from` up to the end of the text last expected.
  std::string Typed(size_t from) const { return Output().substr(from, consumed_ - from); }
  size_t Position() const { return consumed_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  int terminal_ = -1;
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
  EXPECT_EQ(session.Typed(before_typing).find("cret"), std::string::npos) << "the password was echoed";
  ASSERT_TRUE(session.ExpectOutput("after icanon=1 echo=1 isig=1\nstatus ok\npassword \"scret\" count 0 suspend requests 0\n"));
}

TEST(TerminalSession, EndOfInputAtEachPromptFailsAndRestoresTheConsole) {
  struct Case {
    std::vector<std::string> keys;  // sent once the question, then the password prompt, is shown
    const char* report;
  };
  const Case cases[] = {
      {{"\x03"}, "after icanon=1 echo=1 isig=1\nstatus EOF\npassword \"\" count 1 suspend requests 0\n"},
      {{"\x04"}, "after icanon=1 echo=1 isig=1\nstatus EOF\npassword \"\" count 1 suspend requests 0\n"},
      {{"n\r", "\x04"}, "after icanon=1 echo=1 isig=1\nstatus EOF\npassword \"\" count 1 suspend requests 0\n"},
      {{"n\r", "\r"}, "after icanon=1 echo=1 isig=1\nstatus ok\npassword \"\" count 0 suspend requests 0\n"},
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

// Only Ctrl+C may raise a signal while the password is read: the suspend
// and quit keys are bytes of the password like any other.
TEST(TerminalSession, SuspendAndQuitKeysRaiseNoSignalDuringThePasswordRead) {
  TerminalSession session;
  ASSERT_TRUE(session.ReachPasswordRead()) << session.Output();
  const size_t before_typing = session.Position();
  session.Send("se\x1a");
  session.Send("\x1c" "cret\r");
  ASSERT_TRUE(session.ExpectOutput("\nDatabase password received\n")) << session.Output();
  EXPECT_EQ(session.Typed(before_typing).find("cret"), std::string::npos) << "the password was echoed";
  EXPECT_TRUE(session.ExpectOutput(
      "after icanon=1 echo=1 isig=1\nstatus ok\npassword \"se\\x1a\\x1ccret\" count 0 suspend requests 0\n"))
      << session.Output();
}

// Any signal that ends the process, in raw mode (at the question) or during
// the password read, puts the console mode back first.
TEST(TerminalSession, SignalsThatEndTheProcessRestoreTheConsoleFirst) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    for (const bool at_password : {false, true}) {
      SCOPED_TRACE(fmt::format("{} at the {}", strsignal(signal_number), at_password ? "password" : "question"));
      TerminalSession session;
      if (at_password) {
        ASSERT_TRUE(session.ReachPasswordRead()) << session.Output();
      } else {
        ASSERT_TRUE(session.ExpectOutput("N) No\nY) Yes\n"));
      }
      EXPECT_EQ(session.Mode("during"), at_password ? "during icanon=0 echo=0 isig=1\n" : "during icanon=0 echo=0 isig=0\n");
      EXPECT_EQ(session.KillAndWait(signal_number), signal_number);
      EXPECT_EQ(session.Mode("after"), "after icanon=1 echo=1 isig=1\n");
    }
  }
}

// Started with SIGINT ignored, Ctrl+C at the password prompt changes
// nothing: echo stays off and the read goes on.
TEST(TerminalSession, IgnoredInterruptStaysIgnoredDuringThePasswordRead) {
  TerminalSession session(ChildSetup{.interrupt_ignored = true});
  ASSERT_TRUE(session.ReachPasswordRead()) << session.Output();
  const size_t before_typing = session.Position();
  session.Send("\x03");
  // The interrupt key flushes the keys not read yet: let it pass before typing on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  session.Send("cret\r");
  ASSERT_TRUE(session.ExpectOutput("\nDatabase password received\n")) << session.Output();
  EXPECT_EQ(session.Typed(before_typing).find("cret"), std::string::npos) << "the password was echoed";
  EXPECT_TRUE(session.ExpectOutput("after icanon=1 echo=1 isig=1\nstatus ok\npassword \"cret\" count 0"))
      << session.Output();
}

}  // namespace
}  // namespace zentiq
