// Names and records of the queue on a JetStream cluster: the cluster URL
// list, the subjects of message types, the key of a subscriber (once the
// name of its durable consumer), the record of a subscriber's state and
// the record of its subscriptions as earlier versions kept it. Pure
// functions.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace zentiq {

// The servers of "nats://host:port[,nats://host:port...]", in order.
// Errors (the text of the URL is never repeated: it could hold a secret):
//   "server <n> is not nats://host:port" (tls://host:port is taken too)
//   "credentials in the URL are not supported" (user or password)
Result<std::vector<std::string>> ParseQueueUrl(std::string_view url);

// The subject of a message type under `prefix` ("<prefix>.<type>"). Types
// are the pipelines' names; one that is not a valid single subject token
// (letters, digits, "_" and "-") yields std::nullopt.
std::optional<std::string> TypeSubject(std::string_view prefix, std::string_view messageType);
// The type of a subject that TypeSubject() made; std::nullopt otherwise.
std::optional<std::string> SubjectType(std::string_view prefix, std::string_view subject);

// A durable consumer name (and key of the subscription record) for any
// subscriber id: the id's bytes in hexadecimal when the id is at most 100
// bytes, else "h-" and its SHA-256 in hexadecimal. Different ids get
// different names; the names use only [0-9a-h-], which both the server's
// name rules and key-value keys accept.
std::string SubscriberName(std::string_view subscriberId);

// A subscriber's subscriptions: each type with the stream sequence after
// which its messages are the subscriber's.
using SubscriptionRecord = std::map<std::string, uint64_t, std::less<>>;
// One line per type, "<type in hexadecimal> <sequence>\n", so that types
// hold any bytes.
std::string EncodeSubscriptions(const SubscriptionRecord& record);
// Error: "malformed subscription record line <n>", code ErrorCode::kMalformed.
// Earlier versions kept this record in the bucket "<stream>-subscriptions";
// it is read once more when their consumers are moved (see
// JetStreamQueue::MoveEarlierConsumers).
Result<SubscriptionRecord> DecodeSubscriptions(std::string_view text);

// Everything the cluster keeps of one subscriber: its types, the last
// stream sequence it confirmed (or that was skipped for it), and the
// daemon that delivers to it. A holder's lease lasts while that daemon's
// heartbeat is fresh (see JetStreamQueue); "" holds none.
struct SubscriberRecord {
  SubscriptionRecord types;
  uint64_t confirmed = 0;
  std::string holder;  // a daemon id: [0-9a-f]+, or ""
  bool operator==(const SubscriberRecord&) const = default;
};
// "confirmed <n>\nholder <id or ->\n" and one "type <hex> <since>\n" per type.
std::string EncodeSubscriberRecord(const SubscriberRecord& record);
// Error: "malformed subscriber record line <n>", code ErrorCode::kMalformed.
Result<SubscriberRecord> DecodeSubscriberRecord(std::string_view text);

}  // namespace zentiq
