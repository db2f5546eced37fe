// POSIX console layer on termios.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/console.h"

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

// State for putting the console back when Ctrl+C ends a password read.
// Written before the handler is installed; read only by the handler.
struct InterruptRestore {
  int handle = -1;
  termios saved{};
  struct sigaction previous{};
};
InterruptRestore g_interrupt_restore;

extern "C" void RestoreModeAndReraise(int signal_number) {
  tcsetattr(g_interrupt_restore.handle, TCSANOW, &g_interrupt_restore.saved);
  sigaction(signal_number, &g_interrupt_restore.previous, nullptr);
  raise(signal_number);
}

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
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return FromTermios(t);
}

Result<std::string> ReadPassword(Handle handle) {
  auto saved = GetMode(handle);
  if (!saved) return Fail(saved.error());

  g_interrupt_restore.handle = handle;
  g_interrupt_restore.saved = ToTermios(*saved);
  struct sigaction on_interrupt{};
  on_interrupt.sa_handler = RestoreModeAndReraise;
  sigemptyset(&on_interrupt.sa_mask);
  sigaction(SIGINT, &on_interrupt, &g_interrupt_restore.previous);

  struct Restore {
    Handle handle;
    Mode saved;
    ~Restore() {
      (void)SetMode(handle, saved);
      sigaction(SIGINT, &g_interrupt_restore.previous, nullptr);
    }
  } restore{handle, *saved};

  if (auto set = SetMode(handle, PasswordMode(*saved)); !set) return Fail(set.error());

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
