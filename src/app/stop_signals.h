// Turns the signals that ask a daemon to end (SIGINT from the console's
// interrupt key, SIGTERM from a service manager or kill, SIGHUP when the
// terminal closes) into an orderly stop. On Windows the console's control
// events stand for them: Ctrl+C, Ctrl+Break and closing the console window
// (stop_signals_windows.cpp); the rules below hold for both.
//
//   StopSignals signals([&](int signal_number) { stopping.Cancel(); });
//
// The first of these signals calls `on_first` once, on a thread of the
// object's own, with the signal's number; it should return soon, since
// later signals wait for it. Any later one logs
// "received <SIG> again: ending at once" and ends the process at once, as
// the signal's default action does (killed by that signal). A signal that
// was ignored when the object was made (nohup) stays ignored.
//
// Only one StopSignals may exist at a time. Its destructor puts the
// signals' earlier actions back and joins its thread; `on_first` must not
// be running then.
//
// Thread safety: the signals may arrive on any thread. Blocking: the
// constructor and destructor only briefly.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zentiq {

// Writes to a closed pipe (a closed standard output or error) fail instead
// of ending the process with SIGPIPE. Nothing to do on Windows, where such
// a write only fails.
void IgnoreBrokenPipes();

class StopSignals {
 public:
  explicit StopSignals(std::function<void(int signal_number)> on_first);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // "SIGINT", "SIGTERM" or "SIGHUP"; "signal <n>" for any other number.
  // On Windows: "Ctrl+C", "Ctrl+Break", "the console window's closing".
  static std::string SignalName(int signal_number);

  // What the system's way of reporting needs; defined by each system's
  // file, used by nothing else.
  struct Watcher;

 private:
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace zentiq
