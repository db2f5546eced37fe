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
  // On Windows: "Ctrl+C", "Ctrl+Break", "the console window's closing",
  // "the service stop request", "the system's shutdown".
  static std::string SignalName(int signal_number);

  // The stop requests of a Windows service, which come from the Service
  // Control Manager rather than as signals: its stop, and the system's
  // shutdown.
  static constexpr int kServiceStop = 15;  // the number of SIGTERM, which systemd sends
  static constexpr int kSystemShutdown = 3;

  // Takes a stop request that came by another way than a signal as the
  // signal `signal_number` (1 to 255): the first request calls `on_first`,
  // a later one ends the process at once. Does nothing when no StopSignals
  // exists. Any thread; does not wait for `on_first`.
  static void Deliver(int signal_number);

  // What the system's way of reporting needs; defined by each system's
  // file, used by nothing else.
  struct Watcher;

 private:
  std::unique_ptr<Watcher> watcher_;
};

}  // namespace zentiq
