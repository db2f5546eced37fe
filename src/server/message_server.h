// The subscriber WebSocket server: makes a MessageQueue reachable for subscriber
// applications over WebSocket (RFC 6455) on plain HTTP/1.1.
//
// A subscriber opens a WebSocket connection to any path of the server's
// port with the query parameters `subscriberId` (required) and
// `messageTypes` (optional, comma-separated; empty means every type). The
// server subscribes the id to those types and then sends the messages of
// its subscriber queue, one text message per queued message, at most one
// per server interval, until the connection ends. Subscriptions and
// undelivered messages stay in the queue when a connection ends.
//
// Delivery is at least once and one message at a time per connection (see
// SubscriberConnection for what "delivered" means, with and without the
// "zentiq-ack" subprotocol): a message leaves its subscriber queue only
// once delivered; one that was not (the subscriber stopped reading, died,
// vanished or went silent, the process was killed) is delivered again,
// first, when the subscriber reconnects.
//
// Every client is bounded: its opening request must arrive within 10 s of
// the accept, at most 1,024 connections wait for theirs and at most 128 of
// them from one source address (one more closes the oldest, of the same
// source first), TLS handshakes that one source leaves unfinished are
// computed at most 64 at once and 100 a second after (HandshakeBudget; the
// others wait), subscriber ids are at most 256 bytes, client messages at
// most 64 KiB, and a frame the peer stops acknowledging ends its
// connection after 60 s. Client bytes reach the log escaped and cut, and
// refusals and failed upgrades write at most 10 lines per reason in 10 s
// (then one line with the number left out); every one is counted in
// zentiq_opening_refusals_total{reason}.
//
// Monitoring shares the port: a request for the path /metrics that is not a
// WebSocket opening request (no "Upgrade: websocket") is answered with the
// process's metrics in the Prometheus text format, and one for /healthz
// with 200 "ok", or 503 and one line per problem (the queue not open or
// its cluster unreachable, a component that reported one, such as a
// pipeline whose last run failed); a daemon among several adds the line
// "role: <role>" (Health::SetRole).
//
// Security (SetSecurity(), off by default). With tokens, an opening request
// must carry "Authorization: Bearer <token>" with the token of its
// subscriberId (SubscriberTokens); otherwise, once the checks of
// CheckOpeningRequest() passed, it is refused with 401, "WWW-Authenticate:
// Bearer" and the text "unauthorized", logged as "websocket upgrade error:
// unauthorized subscriber <id>" and counted in
// zentiq_subscriber_auth_failures_total. With TLS the port speaks only TLS:
// wss:// for subscribers, https:// for /metrics and /healthz; the TLS
// handshake counts toward the opening time limit.
//
// Start() is given the queue it serves (the local queue or the queue on a
// JetStream cluster, through MessageQueue): it opens it, serves until the
// listener fails (or Shutdown() is called), then closes it. The caller owns
// the queue; it must outlive Start(), and producers (the pipelines) publish
// into it directly.
//
// Thread safety: Start() is called once, from one thread, and blocks while
// serving. opened_queue(), WaitUntilServing() and Shutdown() may be called from any
// thread at any time. The server runs several event loops, one per thread
// (SetThreads()); the thread that called Start() only accepts. Each
// accepted connection goes to the next loop in turn (ServerLoops::Next())
// and stays on it: its TLS handshake, its requests (monitoring included) and,
// once upgraded, its deliveries. The store writes of confirms run on a
// thread of their own.
#pragma once

#include <cstdint>
#include <memory>

#include "core/duration.h"
#include "core/error.h"
#include "queue/message_queue.h"
#include "server/connection_limits.h"
#include "server/subscriber_security.h"

namespace zentiq {

class MessageServer {
 public:
  MessageServer();
  MessageServer(const MessageServer&) = delete;
  MessageServer& operator=(const MessageServer&) = delete;
  // Stops serving (as Shutdown()) and waits for Start() to return.
  ~MessageServer();

  // Opens `queue`, logs "Opening MessageServer on 0.0.0.0:<port>" and
  // serves HTTP on `port` on all interfaces. Blocks until serving ends,
  // then closes the queue. Returns:
  //   the queue's error from Open(), unchanged; nothing listens
  //   the listener's error, after closing the queue: "listen tcp :<port>:
  //     <reason>" (for example the port is taken, or out of range), or an
  //     accept failure that cannot be recovered from
  //   "message server shut down" after Shutdown()
  //   "message server was already started" (a second call)
  Status Start(uint64_t port, MessageQueue& queue, Duration serverInterval);

  // Whether Start() got past opening its queue: once Start() has returned
  // with an error, false means the error is the queue's own.
  bool opened_queue() const;

  // Blocks until Start() listens on its port (true) or has returned without
  // serving (false). Producers wait for it before publishing.
  bool WaitUntilServing();

  // The port the server listens on (the one the system chose when Start()
  // was given 0); 0 before it listens.
  uint16_t port() const;

  // Closes the listener and every connection; Start() returns. Idempotent.
  void Shutdown();

  // Replaces the connection limits (see ConnectionLimits for the
  // defaults); Start() sets the server interval. Call before Start().
  void SetConnectionLimits(const ConnectionLimits& limits);

  // Asks subscribers for tokens and/or speaks TLS, as `security` says.
  // Call before Start().
  void SetSecurity(SubscriberSecurity security);

  // The number of event-loop threads: 0 (the default) is one per core, at
  // most kDefaultServerThreadsCap; larger values are capped at
  // kMaxServerThreads (see connection_limits.h). Call before Start().
  void SetThreads(size_t threads);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zentiq
