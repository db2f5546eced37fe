// Stop requests on Windows: the console's control events. Ctrl+C and
// Ctrl+Break stand for SIGINT, closing the console window (or the user's
// logoff, the system's shutdown) for SIGHUP. The control handler runs on a
// thread the system starts for it; the first event is handed to a thread
// of the object's own, so that `on_first` runs as on Linux.
//
// Closing the window ends the process once the handler returns (or after
// the system's few seconds); the handler of that event therefore waits
// until the object is destroyed, which main does after its orderly stop.
#include "app/stop_signals.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/logger.h"
#include "core/process_exit.h"

namespace zentiq {
namespace {

// The numbers the rest of the program sees: those of the signals the
// events stand for.
constexpr int kInterrupt = 2;  // SIGINT
constexpr int kBreak = 21;     // SIGBREAK
constexpr int kClose = 1;      // SIGHUP

// The exit code of a process that Ctrl+C ended (STATUS_CONTROL_C_EXIT).
constexpr UINT kControlCExit = 0xC000013A;

StopSignals::Watcher* g_watcher = nullptr;  // of the one StopSignals

}  // namespace

struct StopSignals::Watcher {
  explicit Watcher(std::function<void(int)> on_first) : on_first(std::move(on_first)) {}

  // Called on the system's handler thread, or the service's.
  BOOL Report(int number) {
    std::unique_lock lock(mutex);
    if (reported != 0) {
      lock.unlock();
      Logf("received {} again: ending at once", SignalName(number));
      ExitProcessNow(static_cast<int>(kControlCExit));
    }
    reported = number;
    changed.notify_all();
    if (number == kClose) {
      // The process ends when this returns: wait for the orderly stop.
      changed.wait(lock, [this] { return ended; });
    }
    return TRUE;
  }

  void Watch() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return reported != 0 || ended; });
    if (ended) return;
    const int number = reported;
    lock.unlock();
    on_first(number);
  }

  std::function<void(int)> on_first;
  std::mutex mutex;
  std::condition_variable changed;
  int reported = 0;
  bool ended = false;
  std::thread thread;
};

namespace {

BOOL WINAPI OnControlEvent(DWORD event) {
  StopSignals::Watcher* watcher = g_watcher;
  const int number = event == CTRL_C_EVENT ? kInterrupt : event == CTRL_BREAK_EVENT ? kBreak : kClose;
  return watcher != nullptr ? watcher->Report(number) : FALSE;
}

}  // namespace

void IgnoreBrokenPipes() {}

std::string StopSignals::SignalName(int signal_number) {
  switch (signal_number) {
    case kInterrupt:
      return "Ctrl+C";
    case kBreak:
      return "Ctrl+Break";
    case kClose:
      return "the console window's closing";
    case kServiceStop:
      return "the service stop request";
    case kSystemShutdown:
      return "the system's shutdown";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

void StopSignals::Deliver(int signal_number) {
  if (StopSignals::Watcher* watcher = g_watcher; watcher != nullptr) watcher->Report(signal_number);
}

StopSignals::StopSignals(std::function<void(int)> on_first)
    : watcher_(std::make_unique<Watcher>(std::move(on_first))) {
  Watcher& w = *watcher_;
  g_watcher = &w;
  w.thread = std::thread([&w] { w.Watch(); });
  if (!SetConsoleCtrlHandler(OnControlEvent, TRUE)) {
    Logf("error: cannot watch for stop requests: error {}", GetLastError());
  }
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(OnControlEvent, FALSE);
  Watcher& w = *watcher_;
  {
    std::lock_guard lock(w.mutex);
    w.ended = true;
    w.changed.notify_all();
  }
  w.thread.join();
  g_watcher = nullptr;
}

}  // namespace zentiq
