// The console layer: the few console calls the start-up dialogue needs,
// with one implementation per system, chosen at build time: termios on
// POSIX (console_posix.cpp), the console API on Windows
// (console_windows.cpp). Nothing else in the program knows which.
//
// Thread safety: the functions touch process-wide terminal state and signal
// handlers; call them from the main task only, as the start-up dialogue
// does. Scopes end in the reverse order of their start.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/line_keys.h"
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
// Whether `handle` is a terminal at all (isatty; on Windows a console),
// as opposed to a file, a pipe or the null device.
bool IsTerminal(Handle handle);

// `mode` without line input, echo and signal generation: keys arrive one by
// one, nothing is echoed by the console, and Ctrl+C is an ordinary key.
Mode RawMode(const Mode& mode);
// `mode` without line input and echo; of the keys that raise a signal only
// the interrupt key (Ctrl+C) stays, so that it still ends the process. The
// suspend (Ctrl+Z) and quit (Ctrl+\) keys arrive as ordinary bytes: a
// suspended read would go on in the shell's mode, with echo.
Mode PasswordMode(const Mode& mode);

// Reads one byte of input from `handle` (a console in RawMode gives every
// key as it comes, cursor keys as escape sequences): true with the byte,
// false at the end of input or when reading fails. An interrupted read is
// tried again.
bool ReadByte(Handle handle, unsigned char& byte);
// Writes all of `bytes` to `handle`; the system's error text when it
// cannot. UTF-8 text reaches a Windows console as the characters it
// encodes, whatever the console's code page.
Status WriteAll(Handle handle, std::string_view bytes);
// The width of the console behind `handle` in columns; 0 when unknown.
int Columns(Handle handle);

// The keys typed on a console in RawMode, as the line editor's keys: on
// POSIX the bytes of the terminal (ByteKeyDecoder), on Windows the
// console's input records (ConsoleKeyDecoder; where `handle` is no console,
// such as a pipe, its bytes as on POSIX).
class KeyReader {
 public:
  virtual ~KeyReader() = default;
  // Blocks until the next key. Fails with EndOfInputError() at the end of
  // input or when reading fails.
  virtual Result<KeyPress> Next() = 0;
};

// A reader of the keys of `handle`, which must outlive it. One reader per
// handle at a time: it may hold keys read ahead.
std::unique_ptr<KeyReader> OpenKeyReader(Handle handle);

// Reads a password typed on `handle` without echo: Enter (CR or LF) ends
// it, backspace (BS or DEL) drops the last byte, any other byte is kept. At
// end of input (a closed input, or the console's end-of-file key such as
// Ctrl+D), returns the bytes read so far, or EndOfInputError() when there
// are none; other read errors carry the system's text. The console is in
// PasswordMode for the read, under a ScopedMode, so the old mode comes back
// on every path, also when a signal ends the process.
Result<std::string> ReadPassword(Handle handle);

// Sets a console mode for the object's lifetime and puts the saved one back
// when it ends, or when a signal that ends the process (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT) arrives meanwhile: the handler sets the saved mode and
// then lets the signal end the process as it would have. A signal that the
// process ignores stays ignored. Should a handler installed before keep the
// process alive, the mode set here is set again and the work goes on.
// Scopes nest, up to kMaxNesting; the outermost saved mode is the one a
// signal leaves behind.
class ScopedMode {
 public:
  static constexpr int kMaxNesting = 4;

  // Guards `saved` on `handle`, then sets `mode`. Fails with the system's
  // error text when the mode cannot be set (nothing is guarded then), or
  // with "console modes nested too deeply".
  static Result<std::unique_ptr<ScopedMode>> Enter(Handle handle, const Mode& saved, const Mode& mode);

  ScopedMode(const ScopedMode&) = delete;
  ScopedMode& operator=(const ScopedMode&) = delete;
  // Sets the saved mode again (a failure is ignored) and ends the guard.
  ~ScopedMode();

 private:
  explicit ScopedMode(int depth) : depth_(depth) {}
  int depth_;
};

// Lets the console behind the output `handle` draw the VT100 sequences of
// the line reader (cursor movement, erase) for the scope's lifetime, under
// a ScopedMode. Null when nothing is to change: a POSIX terminal, a Windows
// console that draws them already, or no console at all. On Windows the
// output mode gets ENABLE_VIRTUAL_TERMINAL_PROCESSING.
std::unique_ptr<ScopedMode> EnterDrawingMode(Handle handle);

// Lets a long operation of the start-up dialogue (a download) be stopped
// without ending the process: while the object lives, SIGINT, SIGTERM and
// SIGHUP are only recorded, and Interrupted() answers true from the first
// of them on. A signal that the process ignores stays ignored. When
// `handle` is a console, its mode for the lifetime is the current one with
// the interrupt key (Ctrl+C) raising SIGINT again and the suspend and quit
// keys off, as in PasswordMode; the current mode comes back at the end
// (under a ScopedMode, so also when another signal ends the process).
// One at a time; enter it inside the ScopedMode of the dialogue.
class InterruptScope {
 public:
  // Fails with the system's error text when the console mode cannot be
  // set, or with "console modes nested too deeply".
  static Result<std::unique_ptr<InterruptScope>> Enter(Handle handle);

  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  // Puts back what the three signals did before and then the mode.
  ~InterruptScope();

  // Whether one of the three signals came since the scope began; false
  // when no scope is open. Async-signal-safe, any thread.
  static bool Interrupted();

 private:
  explicit InterruptScope(std::unique_ptr<ScopedMode> mode) : mode_(std::move(mode)) {}
  std::unique_ptr<ScopedMode> mode_;  // null when `handle` is no console
};

}  // namespace zentiq::console
