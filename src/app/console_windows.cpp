// Windows console layer on the console API: the modes of the standard
// input handle, keys from the console's input records, text written as
// UTF-16 whatever the code page, a password read key by key, and console
// control events (Ctrl+C, Ctrl+Break, closing the window) in place of
// signals.
//
// A Handle names a standard handle: kStandardInput is the console input
// (GetStdHandle(STD_INPUT_HANDLE)), kStandardOutput its output.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "app/console.h"

#include "app/byte_key_decoder.h"
#include "app/console_key_decoder.h"
#include "core/utf8.h"
#include "core/windows_text.h"

namespace zentiq::console {
namespace {

static_assert(sizeof(DWORD) <= sizeof(Mode::bytes));

// Processed input, line input and echo: the three low bits of an input
// mode.
constexpr DWORD kLowThreeBits = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;

DWORD ToDword(const Mode& mode) {
  DWORD value = 0;
  __builtin_memcpy(&value, mode.bytes, sizeof value);
  return value;
}

Mode FromDword(DWORD value) {
  Mode mode{};
  __builtin_memcpy(mode.bytes, &value, sizeof value);
  return mode;
}

HANDLE ToHandle(Handle handle) {
  return GetStdHandle(handle == kStandardOutput ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE);
}

Error SystemError(DWORD code) { return Error(windows::SystemText(code)); }

// The modes of the open scopes, outermost first. An entry is complete
// before the count covers it; the control handler runs on a thread of its
// own and reads complete entries only.
struct Guard {
  HANDLE handle;
  DWORD saved;   // put back when a control event ends the process
};
Guard g_guards[ScopedMode::kMaxNesting];
std::atomic<int> g_depth{0};

// Without processed input a Windows console delivers Ctrl+C as a key;
// wine raises the event all the same. The event then becomes the key it
// stands for, in the input that is being read.
bool HandAsKey(DWORD event) {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (event != CTRL_C_EVENT || !GetConsoleMode(input, &mode) || (mode & ENABLE_PROCESSED_INPUT) != 0) return false;
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = TRUE;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = 'C';
  record.Event.KeyEvent.uChar.UnicodeChar = 0x03;
  record.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
  DWORD written = 0;
  return WriteConsoleInputW(input, &record, 1, &written) && written == 1;
}

// Every other control event ends the process, the modes put back first:
// Ctrl+C and Ctrl+Break here, with the status the system's own handler
// gives (wine's gives 0, which would read as an orderly end); the others
// by the next handler, once this one returns FALSE.
BOOL WINAPI RestoreModes(DWORD event) {
  if (HandAsKey(event)) return TRUE;
  for (int i = g_depth.load() - 1; i >= 0; --i) SetConsoleMode(g_guards[i].handle, g_guards[i].saved);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) ExitProcess(STATUS_CONTROL_C_EXIT);
  return FALSE;
}

std::atomic<bool> g_interrupt_scope_open{false};
std::atomic<bool> g_interrupted{false};

// Inside an interrupt scope: Ctrl+C, Ctrl+Break and closing the window are
// recorded and handled (TRUE), so that a download can stop in order. The
// close event still ends the process when the handler returns; the scope's
// owner stops before that (the system waits a few seconds).
BOOL WINAPI RecordInterrupt(DWORD) {
  g_interrupted = true;
  return TRUE;
}

}  // namespace

Result<Mode> GetMode(Handle handle) {
  DWORD mode = 0;
  if (!GetConsoleMode(ToHandle(handle), &mode)) return Fail(SystemError(GetLastError()));
  return FromDword(mode);
}

Status SetMode(Handle handle, const Mode& mode) {
  if (!SetConsoleMode(ToHandle(handle), ToDword(mode))) return Fail(SystemError(GetLastError()));
  return {};
}

// The null device is a character device too: only a console counts.
bool IsTerminal(Handle handle) {
  DWORD mode = 0;
  return GetConsoleMode(ToHandle(handle), &mode) != FALSE;
}

Mode RawMode(const Mode& mode) { return FromDword(ToDword(mode) & ~kLowThreeBits); }

Mode PasswordMode(const Mode& mode) {
  return FromDword((ToDword(mode) & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT);
}

Result<std::unique_ptr<ScopedMode>> ScopedMode::Enter(Handle handle, const Mode& saved, const Mode& mode) {
  const int depth = g_depth.load();
  if (depth >= kMaxNesting) return Fail("console modes nested too deeply");
  g_guards[depth] = Guard{ToHandle(handle), ToDword(saved)};
  g_depth = depth + 1;
  if (depth == 0) SetConsoleCtrlHandler(RestoreModes, TRUE);
  std::unique_ptr<ScopedMode> scope(new ScopedMode(depth));
  if (Status set = SetMode(handle, mode); !set) {
    scope.reset();  // puts `saved` back
    return Fail(set.error());
  }
  return scope;
}

ScopedMode::~ScopedMode() {
  const Guard& guard = g_guards[depth_];
  SetConsoleMode(guard.handle, guard.saved);
  if (depth_ == 0) SetConsoleCtrlHandler(RestoreModes, FALSE);
  g_depth = depth_;
}

Result<std::unique_ptr<InterruptScope>> InterruptScope::Enter(Handle handle) {
  std::unique_ptr<ScopedMode> mode;
  if (auto current = GetMode(handle); current) {
    auto scope = ScopedMode::Enter(handle, *current, PasswordMode(*current));
    if (!scope) return Fail(scope.error());
    mode = std::move(*scope);
  }
  g_interrupted = false;
  SetConsoleCtrlHandler(RecordInterrupt, TRUE);  // the newest handler runs first
  g_interrupt_scope_open = true;
  return std::unique_ptr<InterruptScope>(new InterruptScope(std::move(mode)));
}

InterruptScope::~InterruptScope() {
  g_interrupt_scope_open = false;
  SetConsoleCtrlHandler(RecordInterrupt, FALSE);
  mode_.reset();
}

bool InterruptScope::Interrupted() { return g_interrupt_scope_open && g_interrupted; }

bool ReadByte(Handle handle, unsigned char& byte) {
  for (;;) {
    DWORD n = 0;
    if (ReadFile(ToHandle(handle), &byte, 1, &n, nullptr)) return n == 1;
    if (GetLastError() != ERROR_OPERATION_ABORTED) return false;  // aborted: a control event; read on
  }
}

Status WriteAll(Handle handle, std::string_view bytes) {
  const HANDLE output = ToHandle(handle);
  DWORD mode = 0;
  if (GetConsoleMode(output, &mode)) {
    // A console takes bytes in its code page; UTF-16 it takes as it is.
    const std::wstring text = windows::Widen(bytes);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      size_t chunk = std::min<size_t>(rest.size(), 1 << 14);
      if (chunk < rest.size() && rest[chunk - 1] >= 0xD800 && rest[chunk - 1] <= 0xDBFF) --chunk;  // keep pairs whole
      DWORD n = 0;
      if (!WriteConsoleW(output, rest.data(), static_cast<DWORD>(chunk), &n, nullptr)) {
        return Fail(SystemError(GetLastError()));
      }
      if (n == 0) return Fail(SystemError(ERROR_WRITE_FAULT));
      rest.remove_prefix(n);
    }
    return {};
  }
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 16));
    if (!WriteFile(output, bytes.data(), chunk, &n, nullptr)) return Fail(SystemError(GetLastError()));
    bytes.remove_prefix(n);
  }
  return {};
}

namespace {

// Keys from the console's input records (ReadConsoleInputW), which give
// every key with its character in UTF-16 and its virtual-key code, in any
// code page.
class ConsoleInputKeyReader : public KeyReader {
 public:
  explicit ConsoleInputKeyReader(HANDLE input) : input_(input) {}

  Result<KeyPress> Next() override {
    while (pending_.empty()) {
      INPUT_RECORD records[16];
      DWORD count = 0;
      if (!ReadConsoleInputW(input_, records, static_cast<DWORD>(std::size(records)), &count)) {
        return Fail(EndOfInputError());
      }
      for (DWORD i = 0; i < count; ++i) {
        if (records[i].EventType != KEY_EVENT) continue;  // mouse, focus, size: not keys
        const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
        decoded_.clear();
        decoder_.Decode({.key_down = key.bKeyDown != FALSE,
                         .repeat_count = key.wRepeatCount,
                         .virtual_key = key.wVirtualKeyCode,
                         .unit = static_cast<char16_t>(key.uChar.UnicodeChar)},
                        decoded_);
        pending_.insert(pending_.end(), decoded_.begin(), decoded_.end());
      }
    }
    const KeyPress key = pending_.front();
    pending_.pop_front();
    return key;
  }

 private:
  const HANDLE input_;
  ConsoleKeyDecoder decoder_;
  std::vector<KeyPress> decoded_;
  std::deque<KeyPress> pending_;
};

// Keys from a handle that is no console (a pipe): its bytes, as a
// terminal's.
class ByteStreamKeyReader : public KeyReader {
 public:
  explicit ByteStreamKeyReader(Handle handle)
      : decoder_([handle](unsigned char& byte) { return ReadByte(handle, byte); }) {}
  Result<KeyPress> Next() override { return decoder_.Next(); }

 private:
  ByteKeyDecoder decoder_;
};

}  // namespace

std::unique_ptr<KeyReader> OpenKeyReader(Handle handle) {
  const HANDLE input = ToHandle(handle);
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) return std::make_unique<ConsoleInputKeyReader>(input);
  return std::make_unique<ByteStreamKeyReader>(handle);
}

std::unique_ptr<ScopedMode> EnterDrawingMode(Handle handle) {
  auto saved = GetMode(handle);
  if (!saved) return nullptr;
  const DWORD mode = ToDword(*saved);
  constexpr DWORD kDrawing = ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
  if ((mode & kDrawing) == kDrawing) return nullptr;
  // A console older than Windows 10 refuses the mode; it then shows the
  // sequences as they are, which is all it can do.
  auto scope = ScopedMode::Enter(handle, *saved, FromDword(mode | kDrawing));
  return scope ? std::move(*scope) : nullptr;
}

int Columns(Handle handle) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(ToHandle(handle), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

namespace {

// Drops the last character (a whole UTF-8 sequence) of `text`.
void DropLastCharacter(std::string& text) {
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty()) text.pop_back();
}

// One UTF-16 unit from the console (ReadConsoleW reads characters in any
// code page): true with it, false at the end of input; the error of any
// other failure.
Result<bool> ReadConsoleUnit(HANDLE input, wchar_t& unit) {
  for (;;) {
    DWORD n = 0;
    if (ReadConsoleW(input, &unit, 1, &n, nullptr)) return n == 1;
    const DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED) continue;  // a control event interrupted the read
    return Fail(SystemError(error));
  }
}

// A password typed at the console, read a character at a time.
Result<std::string> ReadConsolePassword(HANDLE input) {
  std::string password;
  char16_t high_surrogate = 0;
  for (;;) {
    wchar_t unit = 0;
    Result<bool> read = ReadConsoleUnit(input, unit);
    if (!read) return Fail(read.error());
    if (!*read || unit == 0x04 || unit == 0x1A) {
      if (password.empty()) return Fail(EndOfInputError());
      return password;
    }
    char32_t c = unit;
    if (high_surrogate != 0) {
      const char16_t high = std::exchange(high_surrogate, 0);
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        c = 0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(unit) - 0xDC00);
      } else {
        utf8::Append(password, utf8::kReplacement);  // a high surrogate without its partner
      }
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate = static_cast<char16_t>(unit);
      continue;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      c = utf8::kReplacement;
    }
    switch (c) {
      case '\b':
      case 0x7F: DropLastCharacter(password); break;
      case '\r': return password;
      case '\n': break;
      default: utf8::Append(password, c);
    }
  }
}

}  // namespace

Result<std::string> ReadPassword(Handle handle) {
  auto saved = GetMode(handle);
  if (!saved) return Fail(saved.error());
  auto scope = ScopedMode::Enter(handle, *saved, PasswordMode(*saved));
  if (!scope) return Fail(scope.error());
  // Without line input the console delivers every key as it comes: CR
  // (Enter) ends the password, LF is skipped, backspace drops the last
  // character; Ctrl+D, and Ctrl+Z, the Windows end-of-file key, end the
  // input as the end of a stream does. Processed input stays on, so Ctrl+C
  // is the system's: it ends the process (the mode is put back first).
  // GetMode succeeded, so the handle is a console; ReadConsoleW gives its
  // characters in UTF-16 whatever the code page.
  return ReadConsolePassword(ToHandle(handle));
}

}  // namespace zentiq::console
