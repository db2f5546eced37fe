// The subscriber records in the key-value bucket: making the bucket,
// reading and changing one record with compare-and-set, writing many at
// once, and the daemons' heartbeats that their leases rest on.
#include "queue/jetstream/jetstream_queue.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/logger.h"
#include "queue/jetstream/jetstream_internal.h"

namespace zentiq {

using namespace jetstream_internal;

// Opens the bucket once per connection and creates it from the stream's own settings if the server
// has none. The other methods here use connection_->bucket unchecked, so this must have succeeded
// before any of them runs. A bucket that already exists is taken as it is: the replicas and time
// to live below only apply to one made here.
Status JetStreamQueue::EnsureBucket() {
  if (connection_->bucket != nullptr) return {};
  const std::string name = BucketName(settings_);
  natsStatus status = js_KeyValue(&connection_->bucket, connection_->jetstream, name.c_str());
  if (status == NATS_NOT_FOUND) {
    jsOptions options = connection_->RequestOptions();
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    // One replica is the fallback when the stream lookup fails, so a failed lookup does not stop
    // the bucket from being made.
    int replicas = 1;
    // The records are as precious as the stream: the same replicas.
    if (js_GetStreamInfo(&info, connection_->jetstream, settings_.stream.c_str(), &options, &code) == NATS_OK) {
      replicas = static_cast<int>(info->Config->Replicas);
      jsStreamInfo_Destroy(info);
    }
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = name.c_str();
    // Only the latest value of a key is kept; compare-and-set needs no more than the current
    // revision.
    config.History = 1;
    config.StorageType = js_FileStorage;
    config.Replicas = replicas;
    // A record not written for a time to live goes (see the header).
    config.TTL = static_cast<int64_t>(settings_.time_to_live_in_seconds) * 1'000'000'000;
    status = js_CreateKeyValue(&connection_->bucket, connection_->jetstream, &config);
  }
  if (status != NATS_OK) {
    // A null handle is what makes the next call try again instead of returning early.
    connection_->bucket = nullptr;
    std::string message = fmt::format("error opening bucket {}: {}", name, StatusText(status));
    return std::unexpected(Passing(status, std::move(message)));
  }
  // WriteTogether() builds its subjects from this name, so it is set only once the bucket is open.
  connection_->bucket_name = name;
  return {};
}

// A missing key is not an error: it gives an empty Stored, which ChangeRecord() turns into a
// create. A record that cannot be decoded is an error, so it is never mistaken for a missing one
// and overwritten.
Result<JetStreamQueue::Stored> JetStreamQueue::ReadRecord(const std::string& key) {
  kvEntry* entry = nullptr;
  const natsStatus status = kvStore_Get(&entry, connection_->bucket, key.c_str());
  if (status == NATS_NOT_FOUND) return Stored{};
  if (status != NATS_OK) {
    std::string message = fmt::format("error reading the subscriber record: {}", StatusText(status));
    return std::unexpected(Passing(status, std::move(message)));
  }
  // The view points into the entry's memory, so decoding and reading the revision both come before
  // kvEntry_Destroy().
  const std::string_view value(static_cast<const char*>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
  Result<SubscriberRecord> record = DecodeSubscriberRecord(value);
  const uint64_t revision = kvEntry_Revision(entry);
  kvEntry_Destroy(entry);
  if (!record) return std::unexpected(record.error());
  NoteAnswered(true);
  return Stored{.record = std::move(*record), .revision = revision};
}

// Compare-and-set loop: change edits a copy, and the write succeeds only if the key is still at
// the revision that copy came from. If known is at revision 7 and another writer has made it 8,
// the update is refused, the record is read again and change runs on the new content. So change
// may run several times and must work only from the record it is given.
Result<JetStreamQueue::Stored> JetStreamQueue::ChangeRecord(const std::string& key, Stored known,
                                                            const Change& change) {
  for (int attempt = 0; attempt < kRecordUpdateAttempts; ++attempt) {
    SubscriberRecord changed = known.record.value_or(SubscriberRecord{});
    // False from change means nothing needs writing: the caller gets the record as last known, and
    // edits made to the copy are dropped.
    if (!change(changed)) return known;
    const std::string text = EncodeSubscriberRecord(changed);
    const int size = static_cast<int>(text.size());
    uint64_t written = 0;
    const natsStatus status =
        known.revision == 0 ? kvStore_Create(&written, connection_->bucket, key.c_str(), text.data(), size)
                            : kvStore_Update(&written, connection_->bucket, key.c_str(), text.data(), size,
                                             known.revision);
    if (status == NATS_OK) {
      NoteAnswered(true);
      return Stored{.record = std::move(changed), .revision = written};
    }
    // Without an answer the write may or may not have been stored, so the error goes to the caller
    // and the loop does not guess.
    if (NotAnswered(status)) {
      return std::unexpected(Passing(status, "error writing the subscriber record: " + StatusText(status)));
    }
    // Written meanwhile (by another daemon, or another thread here).
    Result<Stored> again = ReadRecord(key);
    if (!again) return again;
    known = std::move(*again);
  }
  return Fail("error writing the subscriber record: it kept changing");
}

namespace {

// The revision in a JetStream publish acknowledgement ("seq":N), or why
// the write was refused: 10071 is a revision that did not match.
struct PublishAnswer {
  uint64_t sequence = 0;
  bool conflict = false;
};
// Searches the text instead of parsing the JSON. The result has three outcomes: a sequence, a
// conflict, or nullopt for any other refusal or an answer without a readable sequence. The error
// test comes first so that a refusal is never read as a sequence.
std::optional<PublishAnswer> ParseAnswer(std::string_view json) {
  PublishAnswer answer;
  if (json.find("\"error\"") != std::string_view::npos) {
    answer.conflict = json.find("10071") != std::string_view::npos;
    if (!answer.conflict) return std::nullopt;
    return answer;
  }
  const size_t at = json.find("\"seq\":");
  if (at == std::string_view::npos) return std::nullopt;
  // Skips the six characters of "seq": with its quotes and colon. In {"stream":"S","seq":42}
  // parsing starts at the 4 and stops at the brace, giving 42.
  const char* begin = json.data() + at + 6;
  const auto [end, error] = std::from_chars(begin, json.data() + json.size(), answer.sequence);
  if (error != std::errc()) return std::nullopt;
  return answer;
}

}  // namespace

// Sends all the writes without waiting between them, then collects the answers under one shared
// deadline, so many records cost about one round trip. Write i asks for its answer on the inbox
// subject ending in i, which lets answers arrive in any order. Each outcome is left in the write
// itself: status, conflict and, on success, the new revision.
void JetStreamQueue::WriteTogether(std::vector<RecordWrite>& writes) {
  natsConnection* connection = connection_->connection;
  natsInbox* inbox = nullptr;
  natsSubscription* answers = nullptr;
  natsStatus status = natsInbox_Create(&inbox);
  std::unique_ptr<char, decltype(&natsInbox_Destroy)> owned_inbox(inbox, natsInbox_Destroy);
  if (status == NATS_OK) {
    status = natsConnection_SubscribeSync(&answers, connection, fmt::format("{}.*", inbox).c_str());
  }
  std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)> owned_answers(answers,
                                                                                      natsSubscription_Destroy);
  // No limit on pending answers: they pile up while the loop below is still publishing, and the
  // client drops messages beyond a limit.
  if (status == NATS_OK) status = natsSubscription_SetPendingLimits(answers, -1, -1);
  if (status != NATS_OK) {
    for (RecordWrite& write : writes) write.status = status;
    return;
  }
  // Marks the writes that were sent and not yet answered. A second answer for the same index finds
  // its mark cleared and is ignored, so waiting is not lowered twice for it.
  std::vector<bool> awaited(writes.size(), false);
  size_t waiting = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    RecordWrite& write = writes[i];
    // A put to a key-value bucket is a publish to this subject in the bucket's stream, which is
    // why the sequence in the acknowledgement serves as the record's new revision.
    const std::string subject = fmt::format("$KV.{}.{}", connection_->bucket_name, write.key);
    const std::string reply = fmt::format("{}.{}", inbox, i);
    const std::string revision = std::to_string(write.revision);
    natsMsg* message = nullptr;
    natsStatus sent = natsMsg_Create(&message, subject.c_str(), reply.c_str(), write.value.data(),
                                     static_cast<int>(write.value.size()));
    // Carries the revision the caller last saw; if the key has moved on, the server refuses the
    // write and ParseAnswer() reports a conflict.
    if (sent == NATS_OK) sent = natsMsgHeader_Set(message, kExpectedRevision, revision.c_str());
    if (sent == NATS_OK) sent = natsConnection_PublishMsg(connection, message);
    natsMsg_Destroy(message);
    write.status = sent;
    if (sent == NATS_OK) {
      write.status = NATS_TIMEOUT;  // until answered
      awaited[i] = true;
      ++waiting;
    }
  }
  natsStatus unanswered = NATS_TIMEOUT;
  const std::string_view prefix(inbox);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connection_->wait_ms);
  while (waiting > 0) {
    // Rounded up so that the last fraction of a millisecond still counts: 0.4 ms left waits 1 ms,
    // where truncation would give 0 and end the loop early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    natsMsg* answer = nullptr;
    const natsStatus next = natsSubscription_NextMsg(&answer, answers, left.count());
    if (next == NATS_NO_RESPONDERS) {
      // Which write went unanswered the library does not say: those never
      // answered count as refused.
      --waiting;
      unanswered = NATS_NO_RESPONDERS;
      continue;
    }
    if (next != NATS_OK) {
      unanswered = next;
      break;
    }
    const std::string_view subject = natsMsg_GetSubject(answer);
    // Starts out of range, so a subject without a readable index matches no write. With inbox
    // _INBOX.ab, an answer to _INBOX.ab.12 is parsed from offset 10 and gives 12.
    size_t index = writes.size();
    if (subject.size() > prefix.size() + 1 && subject.starts_with(prefix)) {
      std::from_chars(subject.data() + prefix.size() + 1, subject.data() + subject.size(), index);
    }
    if (index < writes.size() && awaited[index]) {
      awaited[index] = false;
      --waiting;
      const std::optional<PublishAnswer> parsed =
          ParseAnswer(std::string_view(natsMsg_GetData(answer), natsMsg_GetDataLength(answer)));
      RecordWrite& write = writes[index];
      if (!parsed) {
        // Refused for another reason or unreadable: conflict stays unset, so the caller can tell
        // this from a lost race.
        write.status = NATS_ERR;
      } else if (parsed->conflict) {
        write.status = NATS_ERR;
        write.conflict = true;
      } else {
        write.status = NATS_OK;
        write.written = parsed->sequence;
      }
    }
    natsMsg_Destroy(answer);
  }
  (void)natsSubscription_Unsubscribe(answers);
  // Writes still marked get the reason the waiting ended. A timeout does not prove that the record
  // was not stored.
  for (size_t i = 0; i < writes.size(); ++i) {
    if (awaited[i]) writes[i].status = unanswered;
  }
}

// The time is taken before the write, so this daemon's own view of its leases starts no later than
// the beat the others read, and does not outlast theirs on account of a slow write.
Status JetStreamQueue::Heartbeat() {
  const auto sent = std::chrono::steady_clock::now();
  const std::string key = std::string(kHeartbeatPrefix) + daemon_id_;
  const std::string value = std::to_string(WallMilliseconds());
  uint64_t revision = 0;
  const natsStatus status = kvStore_PutString(&revision, connection_->bucket, key.c_str(), value.c_str());
  if (status != NATS_OK) {
    return std::unexpected(Passing(status, "error writing the heartbeat: " + StatusText(status)));
  }
  NoteAnswered(true);
  std::lock_guard lock(mutex_);
  // Four fifths of the lease: with a lease of 10 s, a gap of more than 8 s since the last counted
  // heartbeat is a lapse. The remaining fifth is slack before other daemons see the lease as
  // expired.
  const auto margin = std::chrono::nanoseconds(settings_.lease_time - settings_.lease_time / 5);
  const bool lapsed = sent - heartbeat_sent_ > margin;
  // After a lapse another daemon may hold some of these leases by now:
  // they count again once VerifyLeases() has checked them.
  if (lapsed && std::ranges::any_of(subscribers_, [](const auto& entry) { return entry.second->holds; })) {
    heartbeat_unverified_ = std::max(heartbeat_unverified_, sent);
  } else {
    // std::max keeps the time from moving back when overlapping calls finish out of order.
    heartbeat_sent_ = std::max(heartbeat_sent_, sent);
  }
  return {};
}

// Compares the holder's last beat with this machine's wall clock, so daemons' clocks have to agree
// to well within a lease. The cache makes one pass over many records read each holder's heartbeat
// once; it should not outlive that pass, as its answers go stale.
bool JetStreamQueue::HolderAlive(const std::string& holder, std::map<std::string, bool>& cache) {
  if (holder == daemon_id_) return true;
  if (const auto known = cache.find(holder); known != cache.end()) return known->second;
  kvEntry* entry = nullptr;
  const std::string key = std::string(kHeartbeatPrefix) + holder;
  const natsStatus status = kvStore_Get(&entry, connection_->bucket, key.c_str());
  bool alive = false;
  if (status == NATS_OK) {
    // A value that is not a number leaves beat at 0, which makes it look decades old and the
    // holder dead.
    int64_t beat = 0;
    const std::string_view value(static_cast<const char*>(kvEntry_Value(entry)), kvEntry_ValueLen(entry));
    std::from_chars(value.data(), value.data() + value.size(), beat);
    // The bound is inclusive: with a lease of 10 s, a beat 10,000 ms old is alive and one 10,001
    // ms old is not.
    alive = WallMilliseconds() - beat <= settings_.lease_time / kMillisecond;
    kvEntry_Destroy(entry);
  } else if (status != NATS_NOT_FOUND) {
    alive = true;  // unknown: the lease is not taken on a guess
  }
  cache.emplace(holder, alive);
  return alive;
}

}  // namespace zentiq
