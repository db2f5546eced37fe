// The console layer: the few console calls the start-up dialogue needs,
// behind an interface that a Windows implementation can fill in one file.
// The POSIX implementation (console_posix.cpp) works on termios.
//
// Thread safety: the functions touch process-wide terminal state; call
// them from the main task only, as the start-up dialogue does.
#pragma once

#include <string>

#include "core/error.h"

namespace zentiq::console {

// A console handle: a file descriptor here, a HANDLE on Windows.
using Handle = int;
inline constexpr Handle kStandardInput = 0;
inline constexpr Handle kStandardOutput = 1;

// An opaque copy of a console's input mode.
struct Mode {
  alignas(8) unsigned char bytes[128];
};

// Reads the console mode of `handle`. Fails with the system's error text
// (for example "Inappropriate ioctl for device") when `handle` is no console.
Result<Mode> GetMode(Handle handle);
// Sets the console mode of `handle`; fails with the system's error text.
Status SetMode(Handle handle, const Mode& mode);

// `mode` without line input, echo and signal generation: keys arrive one by
// one, nothing is echoed by the console, and Ctrl+C is an ordinary key.
Mode RawMode(const Mode& mode);
// `mode` without line input and echo but with signal generation, so that
// Ctrl+C still ends the process.
Mode PasswordMode(const Mode& mode);

// Reads a password typed on `handle` without echo: Enter (CR or LF) ends
// it, backspace (BS or DEL) drops the last byte. At end of input (a closed
// input, or the console's end-of-file key such as Ctrl+D), returns the
// bytes read so far, or EndOfInputError() when there are none; other
// read errors carry the system's text. The console mode is set to
// PasswordMode for the read and set back on every path; if Ctrl+C ends the
// process during the read, the mode is set back before it ends.
Result<std::string> ReadPassword(Handle handle);

// Restores the console mode of `handle` when it goes out of scope.
class ScopedMode {
 public:
  ScopedMode(Handle handle, const Mode& saved) : handle_(handle), saved_(saved) {}
  ScopedMode(const ScopedMode&) = delete;
  ScopedMode& operator=(const ScopedMode&) = delete;
  ~ScopedMode() { (void)SetMode(handle_, saved_); }

 private:
  Handle handle_;
  Mode saved_;
};

}  // namespace zentiq::console
