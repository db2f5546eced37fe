// Names and records of the queue on a JetStream cluster: the cluster URL
// list, the subjects of message types, the names of subscriber consumers
// and the record of a subscriber's subscriptions. Pure functions.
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
Result<SubscriptionRecord> DecodeSubscriptions(std::string_view text);

}  // namespace zentiq
