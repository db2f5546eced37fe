#include "app/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/logger.h"

namespace zentiq {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kSignalCount = std::size(kStopSignals);

// The write end of the pipe the handler reports to, and what each signal
// did before.
volatile sig_atomic_t g_report_fd = -1;
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];

// Only async-signal-safe calls: the signal's number goes down the pipe and
// the watcher thread does the rest.
extern "C" void ReportSignal(int signal_number) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  (void)!::write(g_report_fd, &byte, 1);
  errno = saved_errno;
}

// A byte no signal sends: tells the watcher to end.
constexpr unsigned char kQuit = 0;

[[noreturn]] void EndAsTheSignalWould(int signal_number) {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);
  std::_Exit(128 + signal_number);  // not reached: the default action of these signals ends the process
}

}  // namespace

// The pipe the handler writes to, and the thread that reads it.
struct StopSignals::Watcher {
  explicit Watcher(std::function<void(int)> on_first) : on_first(std::move(on_first)) {}
  void Watch();

  std::function<void(int)> on_first;
  int pipe[2] = {-1, -1};
  std::thread thread;
};

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::string StopSignals::SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

void StopSignals::Deliver(int signal_number) {
  if (signal_number > 0 && signal_number < 256) ReportSignal(signal_number);
}

StopSignals::StopSignals(std::function<void(int)> on_first)
    : watcher_(std::make_unique<Watcher>(std::move(on_first))) {
  Watcher& w = *watcher_;
  if (::pipe2(w.pipe, O_CLOEXEC) != 0) {
    Logf("error: cannot watch for stop signals: {}", std::strerror(errno));
    return;
  }
  g_report_fd = w.pipe[1];
  w.thread = std::thread([&w] { w.Watch(); });

  struct sigaction ours = {};
  ours.sa_handler = ReportSignal;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kStopSignals[i], nullptr, &g_previous[i]);
    g_installed[i] = !(g_previous[i].sa_handler == SIG_IGN && (g_previous[i].sa_flags & SA_SIGINFO) == 0);
    if (g_installed[i]) sigaction(kStopSignals[i], &ours, nullptr);
  }
}

StopSignals::~StopSignals() {
  Watcher& w = *watcher_;
  if (!w.thread.joinable()) return;
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (g_installed[i]) sigaction(kStopSignals[i], &g_previous[i], nullptr);
  }
  (void)!::write(w.pipe[1], &kQuit, 1);
  w.thread.join();
  g_report_fd = -1;
  ::close(w.pipe[0]);
  ::close(w.pipe[1]);
}

void StopSignals::Watcher::Watch() {
  bool stopping = false;
  for (;;) {
    unsigned char byte;
    const ssize_t n = ::read(pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kQuit) return;
    const int signal_number = byte;
    if (stopping) {
      Logf("received {} again: ending at once", SignalName(signal_number));
      EndAsTheSignalWould(signal_number);
    }
    stopping = true;
    on_first(signal_number);
  }
}

}  // namespace zentiq
