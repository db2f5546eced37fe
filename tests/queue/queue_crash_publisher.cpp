// Child process of the crash test: opens the queue "CrashQueue" in $HOME and
// publishes "<round>:<n>" under the type "t" for n = 0, 1, 2... until it is
// killed, writing "<n>\n" to standard output after each publish returned
// success.
#include <unistd.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "queue/local/queue.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: queue_crash_publisher <round>\n");
    return 2;
  }
  const std::string round = argv[1];
#ifdef _WIN32
  _setmode(STDOUT_FILENO, _O_BINARY);  // the acks end in LF alone, as the test reads them
#endif
  zentiq::Result<std::unique_ptr<zentiq::Queue>> queue = zentiq::NewQueue(
      zentiq::Context::Background(), "CrashQueue", std::make_shared<const std::vector<std::string>>());
  if (!queue) return 2;
  if (zentiq::Status opened = (*queue)->Open(); !opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 2;
  }
  for (long n = 0;; ++n) {
    if (zentiq::Status sent = (*queue)->Enqueue("t", fmt::format("{}:{}", round, n)); !sent) {
      std::fprintf(stderr, "enqueue: %s\n", sent.error().message().c_str());
      return 2;
    }
    const std::string ack = fmt::format("{}\n", n);
    if (write(STDOUT_FILENO, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 2;
  }
}
