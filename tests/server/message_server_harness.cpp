// A message server for the WebSocket tests, driven over standard input.
//
//   message_server_harness [--port N] [--interval DURATION] [--ttl SECONDS]
//                          [--ack-timeout DURATION] [--opening-timeout DURATION]
//                          [--max-waiting N] [--threads N]
//                          [--refusal-log-window DURATION] [--tokenfile FILE]
//                          [--tlscert FILE --tlskey FILE] [--queueurl URL]
//                          [--queuecreds FILE] [--queueca FILE]
//
// Serves the queue "Zentiq" in $HOME (with --queueurl: the queue on that
// JetStream cluster, as the daemon's flag does) with the four message types of the
// system (time to live 3600 s unless --ttl says otherwise), with the
// subscriber security of the daemon's flags of the same names, on --threads
// event loops (0, the default: one per core, as the daemon's
// --serverthreads). Prints "port <n>" once it listens, or "start: <error>" when
// Start() returned. Reads commands, one per line, and answers each with one
// line:
//   publish <type> <body...>   Enqueue; "ok" or "error: <text>"
//   publishn <type> <n> <size> n bodies "<i>:" padded with "x" to <size>
//                              bytes, one after the other; "ok"
//   waiting                    "waiting <keys in subscriber queues>"
//   vacuum                     Vacuum(); "ok" or "error: <text>" (local queue)
//   subscribers <type>         "subscribers <id> <id>..." (ids without
//                              blanks; local queue)
//   shutdown                   Shutdown(); the harness ends after Start()
// The log goes to standard error, as the program's does.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/duration.h"
#include "queue/jetstream/jetstream_naming.h"
#include "queue/jetstream/jetstream_queue.h"
#include "queue/local/queue.h"
#include "server/message_server.h"

namespace {

using namespace zentiq;

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads line by line
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t port = 0;
  uint64_t ttl_seconds = 3600;
  Duration interval = 100 * kMillisecond;
  ConnectionLimits limits;
  size_t threads = 0;
  std::string token_file, tls_cert, tls_key, queue_url, queue_creds, queue_ca;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") {
      port = std::stoull(argv[i + 1]);
    } else if (flag == "--ttl") {
      ttl_seconds = std::stoull(argv[i + 1]);
    } else if (flag == "--tokenfile" || flag == "--tlscert" || flag == "--tlskey") {
      (flag == "--tokenfile" ? token_file : flag == "--tlscert" ? tls_cert : tls_key) = argv[i + 1];
    } else if (flag == "--queueurl") {
      queue_url = argv[i + 1];
    } else if (flag == "--queuecreds" || flag == "--queueca") {
      (flag == "--queuecreds" ? queue_creds : queue_ca) = argv[i + 1];
    } else if (flag == "--max-waiting") {
      limits.max_waiting_openings = std::stoull(argv[i + 1]);
    } else if (flag == "--threads") {
      threads = std::stoull(argv[i + 1]);
    } else if (flag == "--interval" || flag == "--ack-timeout" || flag == "--opening-timeout" ||
               flag == "--refusal-log-window") {
      Result<Duration> parsed = ParseDuration(argv[i + 1]);
      if (!parsed) {
        std::fprintf(stderr, "bad duration: %s\n", parsed.error().message().c_str());
        return 2;
      }
      Duration& setting = flag == "--interval"          ? interval
                          : flag == "--ack-timeout"     ? limits.ack_timeout
                          : flag == "--opening-timeout" ? limits.opening_timeout
                                                        : limits.refusal_log_window;
      setting = *parsed;
    }
  }

  auto types = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{
      "ifa_nominations", "ifa2_nominations", "brit_ned_nominations", "nemo_link_nominations"});
  Result<SubscriberSecurity> security = LoadSubscriberSecurity(token_file, tls_cert, tls_key);
  if (!security) {
    Say("start: " + security.error().message());
    return 1;
  }
  // The harness keeps the queue it hands the server: the local one, which
  // it can also vacuum and list, or the one on a cluster.
  std::unique_ptr<Queue> local;
  std::unique_ptr<MessageQueue> queue;
  if (queue_url.empty()) {
    const CleanupIntervalQueueOption cleanup(kHour);
    const TTLInSecondsQueueOption ttl(ttl_seconds);
    local = std::move(*NewQueue(Context::Background(), "Zentiq", types, cleanup, ttl));
  } else {
    JetStreamSettings cluster;
    cluster.servers = ParseQueueUrl(queue_url).value_or(std::vector<std::string>{});
    cluster.time_to_live_in_seconds = ttl_seconds;
    cluster.message_types = types;
    if (!queue_creds.empty()) cluster.credentials = LoadClusterCredentials(queue_creds).value_or(ClusterCredentials{});
    if (!queue_ca.empty()) cluster.tls = LoadClusterTls(true, queue_ca, "", "").value_or(ClusterTls{});
    queue = std::make_unique<JetStreamQueue>(std::move(cluster));
  }
  MessageQueue& served_queue = local ? *local : *queue;
  MessageServer server;
  server.SetConnectionLimits(limits);
  server.SetThreads(threads);
  server.SetSecurity(std::move(*security));
  std::thread serving([&] {
    const Status served = server.Start(port, served_queue, interval);
    Say("start: " + (served ? std::string("ok") : served.error().message()));
  });
  if (server.WaitUntilServing()) Say(fmt::format("port {}", server.port()));

  // Every publish of this run has an id of its own.
  uint64_t published = 0;
  const std::string run = std::to_string(::getpid());
  auto publish = [&](const std::string& type, const std::string& body) {
    return served_queue.Publish(type, body, fmt::format("{} {}", run, ++published));
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "publish") {
      std::string type, body;
      words >> type;
      std::getline(words >> std::ws, body);
      Status sent = publish(type, body);
      Say(sent ? "ok" : "error: " + sent.error().message());
    } else if (command == "publishn") {
      std::string type;
      size_t count = 0, size = 0;
      words >> type >> count >> size;
      std::string outcome = "ok";
      for (size_t i = 0; i < count && outcome == "ok"; ++i) {
        std::string body = fmt::format("{}:", i);
        if (body.size() < size) body.append(size - body.size(), 'x');
        if (Status sent = publish(type, body); !sent) outcome = "error: " + sent.error().message();
      }
      Say(outcome);
    } else if (command == "waiting") {
      Say(fmt::format("waiting {}", served_queue.WaitingKeys()));
    } else if (command == "subscribers") {
      std::string type;
      words >> type;
      if (local == nullptr) {
        Say("error: only the local queue lists subscribers");
        continue;
      }
      Result<std::vector<std::string>> ids = local->Subscribers(type);
      std::string reply = "subscribers";
      for (const std::string& id : ids.value_or(std::vector<std::string>{})) reply += " " + id;
      Say(ids ? reply : "error: " + ids.error().message());
    } else if (command == "vacuum") {
      if (local == nullptr) {
        Say("error: only the local queue is vacuumed");
        continue;
      }
      Status vacuumed = local->Vacuum();
      Say(vacuumed ? "ok" : "error: " + vacuumed.error().message());
    } else if (command == "shutdown") {
      server.Shutdown();
      break;
    }
  }
  server.Shutdown();
  serving.join();
  return 0;
}
