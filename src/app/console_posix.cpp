// POSIX console layer on termios.
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "app/console.h"

#include "app/byte_key_decoder.h"

namespace zentiq::console {
namespace {

static_assert(sizeof(termios) <= sizeof(Mode::bytes));

termios ToTermios(const Mode& mode) {
  termios t;
  std::memcpy(&t, mode.bytes, sizeof t);
  return t;
}

Mode FromTermios(const termios& t) {
  Mode mode{};
  std::memcpy(mode.bytes, &t, sizeof t);
  return mode;
}

Error SystemError(int error_number) { return Error(std::strerror(error_number)); }

// The signals whose default action ends the process and that a terminal
// user or a service manager sends.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kSignalCount = std::size(kEndingSignals);

// The modes of the open scopes, outermost first. An entry is complete
// before the count covers it, and the count drops before an entry is
// reused, so the handler only ever reads complete entries.
struct Guard {
  int handle;
  termios saved;   // put back when a signal ends the process
  termios active;  // set again when the process lives on
};
Guard g_guards[ScopedMode::kMaxNesting];
volatile sig_atomic_t g_depth = 0;

// What each signal did before the first scope began.
struct sigaction g_previous[kSignalCount];
struct sigaction g_ours;

size_t SignalIndex(int signal_number) {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kEndingSignals[i] == signal_number) return i;
  }
  return 0;
}

// Only async-signal-safe calls: tcsetattr, sigaction, pthread_sigmask, raise.
extern "C" void RestoreModeAndReraise(int signal_number) {
  const int saved_errno = errno;
  const int depth = g_depth;
  for (int i = depth - 1; i >= 0; --i) tcsetattr(g_guards[i].handle, TCSANOW, &g_guards[i].saved);

  // End the process as the signal would have: with what it did before.
  const size_t index = SignalIndex(signal_number);
  sigaction(signal_number, &g_previous[index], nullptr);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(signal_number);

  // A handler from before let the process live on: so does the scope.
  sigaction(signal_number, &g_ours, nullptr);
  for (int i = 0; i < depth; ++i) tcsetattr(g_guards[i].handle, TCSANOW, &g_guards[i].active);
  errno = saved_errno;
}

void InstallHandlers() {
  g_ours = {};
  g_ours.sa_handler = RestoreModeAndReraise;
  sigemptyset(&g_ours.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kEndingSignals[i], nullptr, &g_previous[i]);
    // An ignored signal stays ignored: it ends nothing, and the handler
    // would turn echo on and go on reading.
    if (g_previous[i].sa_handler == SIG_IGN && (g_previous[i].sa_flags & SA_SIGINFO) == 0) continue;
    sigaction(kEndingSignals[i], &g_ours, nullptr);
  }
}

void RemoveHandlers() {
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &g_previous[i], nullptr);
}

// The interrupt scope: what the three signals did before it, and whether
// one came.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_before_interrupts[std::size(kInterruptSignals)];
volatile sig_atomic_t g_interrupt_scope_open = 0;
volatile sig_atomic_t g_interrupted = 0;

extern "C" void RecordInterrupt(int) { g_interrupted = 1; }

}  // namespace

Result<Mode> GetMode(Handle handle) {
  termios t;
  if (tcgetattr(handle, &t) != 0) return Fail(SystemError(errno));
  return FromTermios(t);
}

Status SetMode(Handle handle, const Mode& mode) {
  const termios t = ToTermios(mode);
  if (tcsetattr(handle, TCSANOW, &t) != 0) return Fail(SystemError(errno));
  return {};
}

bool IsTerminal(Handle handle) { return ::isatty(handle) != 0; }

Mode RawMode(const Mode& mode) {
  termios t = ToTermios(mode);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return FromTermios(t);
}

Mode PasswordMode(const Mode& mode) {
  termios t = ToTermios(mode);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_lflag |= ISIG;
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
  t.c_cc[VQUIT] = _POSIX_VDISABLE;
#ifdef VDSUSP
  t.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return FromTermios(t);
}

Result<std::unique_ptr<ScopedMode>> ScopedMode::Enter(Handle handle, const Mode& saved, const Mode& mode) {
  const int depth = g_depth;
  if (depth >= kMaxNesting) return Fail("console modes nested too deeply");
  g_guards[depth] = Guard{handle, ToTermios(saved), ToTermios(mode)};
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_depth = depth + 1;
  if (depth == 0) InstallHandlers();
  std::unique_ptr<ScopedMode> scope(new ScopedMode(depth));
  if (Status set = SetMode(handle, mode); !set) {
    scope.reset();  // puts `saved` back, which also undoes a partly applied mode
    return Fail(set.error());
  }
  return scope;
}

ScopedMode::~ScopedMode() {
  Guard& guard = g_guards[depth_];
  guard.active = guard.saved;  // a signal from here on has nothing to set again
  std::atomic_signal_fence(std::memory_order_seq_cst);
  tcsetattr(guard.handle, TCSANOW, &guard.saved);
  if (depth_ == 0) RemoveHandlers();
  g_depth = depth_;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

Result<std::unique_ptr<InterruptScope>> InterruptScope::Enter(Handle handle) {
  std::unique_ptr<ScopedMode> mode;
  if (auto current = GetMode(handle); current) {
    auto scope = ScopedMode::Enter(handle, *current, PasswordMode(*current));
    if (!scope) return Fail(scope.error());
    mode = std::move(*scope);
  }
  g_interrupted = 0;
  struct sigaction record {};
  record.sa_handler = RecordInterrupt;
  sigemptyset(&record.sa_mask);
  for (size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    sigaction(kInterruptSignals[i], nullptr, &g_before_interrupts[i]);
    if (g_before_interrupts[i].sa_handler == SIG_IGN && (g_before_interrupts[i].sa_flags & SA_SIGINFO) == 0) continue;
    sigaction(kInterruptSignals[i], &record, nullptr);
  }
  g_interrupt_scope_open = 1;
  return std::unique_ptr<InterruptScope>(new InterruptScope(std::move(mode)));
}

InterruptScope::~InterruptScope() {
  g_interrupt_scope_open = 0;
  for (size_t i = 0; i < std::size(kInterruptSignals); ++i) {
    sigaction(kInterruptSignals[i], &g_before_interrupts[i], nullptr);
  }
  mode_.reset();
}

bool InterruptScope::Interrupted() { return g_interrupt_scope_open != 0 && g_interrupted != 0; }

bool ReadByte(Handle handle, unsigned char& byte) {
  for (;;) {
    const ssize_t n = ::read(handle, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

Status WriteAll(Handle handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

class TerminalKeyReader : public KeyReader {
 public:
  explicit TerminalKeyReader(Handle handle)
      : decoder_([handle](unsigned char& byte) { return ReadByte(handle, byte); }) {}
  Result<KeyPress> Next() override { return decoder_.Next(); }

 private:
  ByteKeyDecoder decoder_;
};

}  // namespace

std::unique_ptr<KeyReader> OpenKeyReader(Handle handle) { return std::make_unique<TerminalKeyReader>(handle); }

// A terminal draws VT100 sequences in every mode.
std::unique_ptr<ScopedMode> EnterDrawingMode(Handle) { return nullptr; }

int Columns(Handle handle) {
  winsize size{};
  if (::ioctl(handle, TIOCGWINSZ, &size) == 0) return size.ws_col;
  return 0;
}

Result<std::string> ReadPassword(Handle handle) {
  auto saved = GetMode(handle);
  if (!saved) return Fail(saved.error());
  auto scope = ScopedMode::Enter(handle, *saved, PasswordMode(*saved));
  if (!scope) return Fail(scope.error());

  const int fd = dup(handle);
  if (fd < 0) return Fail(SystemError(errno));
  struct CloseFd {
    int fd;
    ~CloseFd() { close(fd); }
  } close_fd{fd};

  // Without line input the console does not turn its end-of-file key
  // (Ctrl+D) into an end of input: do it here.
  const char end_of_file_key = static_cast<char>(ToTermios(*saved).c_cc[VEOF]);
  std::string password;
  for (;;) {
    char byte;
    const ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError(errno));
    if (n == 0 || (byte == end_of_file_key && byte != 0)) {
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
