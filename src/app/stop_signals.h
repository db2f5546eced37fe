// Turns the signals that ask a daemon to end (SIGINT from the console's
// interrupt key, SIGTERM from a service manager or kill, SIGHUP when the
// terminal closes) into an orderly stop.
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
#include <string>
#include <thread>

namespace zentiq {

class StopSignals {
 public:
  explicit StopSignals(std::function<void(int signal_number)> on_first);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  // "SIGINT", "SIGTERM" or "SIGHUP"; "signal <n>" for any other number.
  static std::string SignalName(int signal_number);

 private:
  void Watch();

  std::function<void(int)> on_first_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace zentiq
