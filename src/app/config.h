// The run configuration: one instance for the whole run, filled by the
// command line, three build-time values, the environment and the typed
// password, and
// read-only once the command line has finished.
//
// DbPassword is a secret: it lives here and nowhere else, and is never
// logged, printed or stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/duration.h"

namespace zentiq {

struct Config {
  std::string DbHost;
  std::string DbUser;
  std::string DbPassword;
  uint64_t DbPort = 0;
  std::string DbName;
  uint64_t MessageTTL = 0;  // seconds
  std::string ProductName;
  std::string Version;
  std::string AppServiceBaseUrl;
  uint64_t ServerPort = 0;
  Duration ServerInterval{0};
  uint64_t ServerThreads = 0;  // event-loop threads of the server; 0: one per core
  uint64_t DaysInPast = 0;
  uint64_t DaysInFuture = 0;
  std::string TokenFile;  // subscriber tokens; empty: none asked for
  std::string TlsCert;    // both set: the server port speaks TLS only
  std::string TlsKey;
  std::string QueueUrl;   // nats://...: the queue is on that cluster; empty: local
  std::string QueueCreds;  // the cluster's credentials file; empty: none
  std::string QueueCa;     // the CA of the nodes' certificates; set: TLS only
  std::string QueueCert;   // a client certificate for the nodes, with QueueKey
  std::string QueueKey;
  // ZENTIQ_CHECK_ONLY=1: the command line is judged and nothing else happens.
  bool CheckOnly = false;
};

// The most event-loop threads the message server takes (--serverthreads);
// more gain nothing, since the store and the queue's lock are shared by
// all of them.
inline constexpr size_t kMaxServerThreads = 64;

// The largest time to live whose nanosecond count fits a signed 64-bit duration.
inline constexpr uint64_t kMaxMessageTTL = 9'223'372'036;

}  // namespace zentiq
