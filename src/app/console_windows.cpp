// Windows console layer on the console API: the modes of the standard
// input handle, a password read key by key, and console control events
// (Ctrl+C, Ctrl+Break, closing the window) in place of signals.
//
// A Handle names a standard handle: kStandardInput is the console input
// (GetStdHandle(STD_INPUT_HANDLE)), kStandardOutput its output.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "app/console.h"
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

// Every control event ends the process after this handler, which returns
// FALSE so that the next handler (by default ExitProcess) runs: the modes
// are put back first.
BOOL WINAPI RestoreModes(DWORD) {
  for (int i = g_depth.load() - 1; i >= 0; --i) SetConsoleMode(g_guards[i].handle, g_guards[i].saved);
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
  while (!bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1 << 16));
    if (!WriteFile(output, bytes.data(), chunk, &n, nullptr)) return Fail(SystemError(GetLastError()));
    bytes.remove_prefix(n);
  }
  return {};
}

int Columns(Handle handle) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(ToHandle(handle), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

Result<std::string> ReadPassword(Handle handle) {
  auto saved = GetMode(handle);
  if (!saved) return Fail(saved.error());
  auto scope = ScopedMode::Enter(handle, *saved, PasswordMode(*saved));
  if (!scope) return Fail(scope.error());

  // Without line input the console delivers every key as it comes; Ctrl+D
  // (and Ctrl+Z, the Windows end-of-file key) end the input as on Linux.
  const HANDLE input = ToHandle(handle);
  std::string password;
  for (;;) {
    char byte = 0;
    DWORD n = 0;
    if (!ReadFile(input, &byte, 1, &n, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_OPERATION_ABORTED) continue;  // a control event interrupted the read
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) n = 0;
      else return Fail(SystemError(error));
    }
    if (n == 0 || byte == '\x04' || byte == '\x1a') {
      if (password.empty()) return Fail(EndOfInputError());
      return password;
    }
    switch (byte) {
      case '\b':
      case '\x7f':
        if (!password.empty()) password.pop_back();
        break;
      case '\r':
      case '\n':
        return password;
      default:
        password += byte;
    }
  }
}

}  // namespace zentiq::console
