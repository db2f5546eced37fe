// What becomes of a lease: confirmed, acknowledged together with the rest
// of its batch, or released to come again.
#include "queue/jetstream/jetstream_queue.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/safe_text.h"
#include "queue/queue_metrics.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

namespace {

// Acknowledges every lease's message at once, each asking for an answer on a
// subject of its own under one inbox, and awaits the answers together for
// up to `wait_ms`: a fan-out's batch costs one round trip instead of one
// each. Gives per lease NATS_OK (answered) or why it was not.
std::vector<natsStatus> AcknowledgeTogether(natsConnection* connection,
                                            std::span<const MessageQueue::MessageLease> leases, int64_t wait_ms) {
  natsInbox* inbox = nullptr;
  natsSubscription* answers = nullptr;
  natsStatus status = natsInbox_Create(&inbox);
  std::unique_ptr<char, decltype(&natsInbox_Destroy)> owned_inbox(inbox, natsInbox_Destroy);
  if (status == NATS_OK) {
    status = natsConnection_SubscribeSync(&answers, connection, fmt::format("{}.*", inbox).c_str());
  }
  std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)> owned_answers(answers,
                                                                                      natsSubscription_Destroy);
  if (status == NATS_OK) status = natsSubscription_SetPendingLimits(answers, -1, -1);
  if (status != NATS_OK) return std::vector<natsStatus>(leases.size(), status);

  std::vector<std::optional<natsStatus>> outcome(leases.size());  // std::nullopt: awaiting its answer
  size_t waiting = 0;
  for (size_t i = 0; i < leases.size(); ++i) {
    const char* ack_subject = natsMsg_GetReply(static_cast<natsMsg*>(leases[i].handle.get()));
    if (ack_subject == nullptr) {
      outcome[i] = NATS_INVALID_ARG;  // not a JetStream message: nothing to acknowledge
    } else if (const natsStatus sent = natsConnection_PublishRequestString(
                   connection, ack_subject, fmt::format("{}.{}", inbox, i).c_str(), kAck);
               sent != NATS_OK) {
      outcome[i] = sent;
    } else {
      ++waiting;
    }
  }
  natsStatus unanswered = NATS_TIMEOUT;  // what the acknowledgements still awaited met
  const std::string_view prefix(inbox);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (waiting > 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    natsMsg* answer = nullptr;
    const natsStatus next = natsSubscription_NextMsg(&answer, answers, left.count());
    if (next == NATS_NO_RESPONDERS) {
      // The library drops the refusal without saying which one it was:
      // the acknowledgements never answered count as refused.
      --waiting;
      unanswered = NATS_NO_RESPONDERS;
      continue;
    }
    if (next != NATS_OK) {
      unanswered = next;
      break;
    }
    const std::string_view subject = natsMsg_GetSubject(answer);
    size_t index = leases.size();
    if (subject.size() > prefix.size() + 1 && subject.starts_with(prefix)) {
      std::from_chars(subject.data() + prefix.size() + 1, subject.data() + subject.size(), index);
    }
    if (index < leases.size() && !outcome[index]) {
      outcome[index] = NATS_OK;
      --waiting;
    }
    natsMsg_Destroy(answer);
  }
  (void)natsSubscription_Unsubscribe(answers);
  std::vector<natsStatus> result;
  result.reserve(leases.size());
  for (const std::optional<natsStatus>& each : outcome) result.push_back(each.value_or(unanswered));
  return result;
}

}  // namespace

Status JetStreamQueue::ConfirmAll(std::span<const MessageLease> leases) {
  if (leases.empty()) return {};
  const std::vector<natsStatus> outcome = AcknowledgeTogether(connection_->connection, leases, connection_->wait_ms);
  std::optional<size_t> first_failure;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < leases.size(); ++i) {
      if (outcome[i] != NATS_OK) {
        if (!first_failure) first_failure = i;
        continue;
      }
      if (const auto found = feeds_.find(leases[i].subscriber_id); found != feeds_.end()) {
        std::erase_if(found->second->held,
                      [&](const Feed::Held& held) { return held.sequence == leases[i].sequence; });
      }
    }
  }
  if (!first_failure) {
    NoteAnswered(true);
    return {};
  }
  const natsStatus cause = outcome[*first_failure];
  if (NotAnswered(cause)) NoteAnswered(false);
  const MessageLease& failed = leases[*first_failure];
  return Failf("error confirming message id {} for subscriber {}: {}", failed.key, ClientText(failed.subscriber_id),
               StatusText(cause));
}

void JetStreamQueue::Release(const MessageLease& lease) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = feeds_.find(lease.subscriber_id); found != feeds_.end()) {
      for (Feed::Held& held : found->second->held) {
        if (held.sequence == lease.sequence) {
          held.leased = false;  // the next lease of this id takes it again
          break;
        }
      }
    } else {
      // Nobody here serves the id any more: another daemon may.
      Acknowledge(connection_->connection, static_cast<natsMsg*>(lease.handle.get()), kNak);
      return;
    }
  }
  watch_.Notify(lease.subscriber_id);
}

}  // namespace zentiq
