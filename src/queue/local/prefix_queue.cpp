/*
 * Keeps one persistent queue per byte prefix in a single ordered key space, with an in-memory
 * cursor for each. Opening rebuilds the cursors from the records. Appends write at a cursor's tail
 * and then raise it; consumers turn never leased or released items into leased ones, and a confirm
 * deletes the record. Record changes go to disk before the cursor follows, so a failed write
 * leaves the two in step. No method takes the map mutex while it holds a consumer mutex, which
 * rules out a deadlock with those that nest them the other way round.
 */
#include "queue/local/prefix_queue.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include "queue/local/rocks_db.h"

namespace zentiq {
namespace {

using rocks::ToError;
using rocks::ToSlice;
using rocks::ToView;

// Both widths are part of the stored key layout: with other values, ParseKey() would no longer
// read existing records.
constexpr size_t kLengthBytes = 4;
constexpr size_t kSequenceBytes = 8;
// Put-backs count down from here and appends count up: 2^63 each way.
constexpr uint64_t kFirstSequence = uint64_t{1} << 63;

// Most significant byte first: 258 becomes 00 00 01 02, since i = 2 shifts by 8 and yields 1, and
// i = 3 shifts by 0 and yields 2.
std::array<char, kLengthBytes> EncodeLength(size_t length) {
  std::array<char, kLengthBytes> out;
  for (size_t i = 0; i < kLengthBytes; ++i) {
    out[i] = static_cast<char>((length >> (8 * (kLengthBytes - 1 - i))) & 0xFF);
  }
  return out;
}

// Big endian makes byte order equal numeric order, which the seeks depend on: 255 ends in 00 FF
// and sorts before 256, which ends in 01 00.
std::array<char, kSequenceBytes> EncodeSequence(uint64_t sequence) {
  std::array<char, kSequenceBytes> out;
  for (size_t i = 0; i < kSequenceBytes; ++i) {
    out[i] = static_cast<char>((sequence >> (8 * (kSequenceBytes - 1 - i))) & 0xFF);
  }
  return out;
}

uint64_t DecodeBigEndian(std::string_view bytes) {
  uint64_t value = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise be sign-extended
  // and overwrite the higher bits of the value.
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

// The bytes every record of `prefix` begins with.
std::string GroupKey(std::string_view prefix) {
  // With the length in front, the records of one prefix cannot mix with those of a longer one: "a"
  // begins with 00 00 00 01 61, "ab" with 00 00 00 02 61 62.
  const auto length = EncodeLength(prefix.size());
  std::string key(length.data(), length.size());
  key.append(prefix);
  return key;
}

std::string ItemKey(std::string_view prefix, uint64_t sequence) {
  std::string key = GroupKey(prefix);
  const auto seq = EncodeSequence(sequence);
  key.append(seq.data(), seq.size());
  return key;
}

// The prefix is a view into the key that was parsed, so it is valid only as long as those bytes
// are.
struct ParsedKey {
  std::string_view prefix;
  uint64_t sequence = 0;
};

std::optional<ParsedKey> ParseKey(std::string_view key) {
  // Guarantees that both fixed-width fields are present before substr() reads them.
  if (key.size() < kLengthBytes + kSequenceBytes) return std::nullopt;
  const uint64_t length = DecodeBigEndian(key.substr(0, kLengthBytes));
  // The size must match exactly: with a length field of 2, only a key of 4 + 2 + 8 = 14 bytes is
  // accepted.
  if (key.size() != kLengthBytes + length + kSequenceBytes) return std::nullopt;
  return ParsedKey{key.substr(kLengthBytes, length),
                   DecodeBigEndian(key.substr(kLengthBytes + length))};
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // Without the unsigned cast, a byte such as 0xAF could give a negative index; with it, the
    // byte prints as "af".
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

std::unexpected<Error> EmptyError() { return Fail("prefix queue is empty"); }

}  // namespace

PrefixQueue::PrefixQueue(std::unique_ptr<rocksdb::DB> db) : db_(std::move(db)) {}

PrefixQueue::~PrefixQueue() { (void)Close(); }

Result<std::unique_ptr<PrefixQueue>> PrefixQueue::Open(const std::filesystem::path& path) {
  Result<std::unique_ptr<rocksdb::DB>> db = rocks::OpenDatabase(path);
  if (!db) return Fail(db.error());
  // From here the queue object owns the database, so if Recover() fails, its destructor closes it.
  std::unique_ptr<PrefixQueue> queue(new PrefixQueue(std::move(*db)));
  if (Status recovered = queue->Recover(); !recovered) return Fail(recovered.error());
  return queue;
}

Status PrefixQueue::Close() { return rocks::CloseDatabase(db_); }

Status PrefixQueue::CheckOpen() const {
  if (!db_) return Fail("prefix queue is closed");
  return {};
}

// Visits each prefix once: its first record gives the head, a seek to the
// end of its records gives the tail, and a seek past them the next prefix.
Status PrefixQueue::Recover() {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  it->SeekToFirst();
  while (it->Valid()) {
    const std::optional<ParsedKey> first = ParseKey(ToView(it->key()));
    if (!first) return Failf("prefix queue: malformed record {}", Hex(ToView(it->key())));
    // Copied: the iterator's key bytes change with the next seek.
    const std::string prefix(first->prefix);
    const std::string group = GroupKey(prefix);
    // Starts at the lowest stored sequence. Former leases are not recorded on disk, so an item
    // that was leased before a restart is simply available again.
    auto cursor = std::make_unique<Cursor>(first->sequence);

    // The highest key the prefix can have. SeekForPrev() lands on it or on the nearest record
    // below, which is the prefix's last one.
    std::string end = group + std::string(kSequenceBytes, '\xFF');
    it->SeekForPrev(ToSlice(end));
    if (!it->Valid()) {
      const rocksdb::Status status = it->status();
      if (!status.ok()) return Fail(ToError(status));
      return Failf("prefix queue: malformed record {}", Hex(group));
    }
    const std::optional<ParsedKey> last = ParseKey(ToView(it->key()));
    if (!last || last->prefix != prefix) {
      return Failf("prefix queue: malformed record {}", Hex(ToView(it->key())));
    }
    // The tail is one past the last record: with records 7, 8 and 10, next is 7 and tail is 11,
    // and the gap at 9 is left for Lease() to step over.
    cursor->tail.store(last->sequence + 1);
    cursors_.emplace(prefix, std::move(cursor));

    // Adding a zero byte gives the very next key in byte order, so the seek skips all of this
    // prefix and cannot land on its last record again.
    end.push_back('\0');
    it->Seek(ToSlice(end));
  }
  // An iterator also turns invalid on a read error; without this test, a partial recovery would
  // pass for a complete one.
  if (const rocksdb::Status status = it->status(); !status.ok()) return Fail(ToError(status));
  return {};
}

// The pointer may be used after the map lock is gone: cursors are held by unique_ptr, so a rehash
// does not move them, and no method erases one from the map.
PrefixQueue::Cursor* PrefixQueue::Find(std::string_view prefix) const {
  std::shared_lock lock(cursors_mutex_);
  const auto it = cursors_.find(prefix);
  return it == cursors_.end() ? nullptr : it->second.get();
}

PrefixQueue::Cursor& PrefixQueue::FindOrAdd(std::string_view prefix) {
  if (Cursor* cursor = Find(prefix)) return *cursor;
  std::unique_lock lock(cursors_mutex_);
  // Another thread may have added the prefix between the shared lookup and this lock; try_emplace
  // then keeps the existing cursor and its state.
  auto [it, added] = cursors_.try_emplace(std::string(prefix), nullptr);
  if (added) it->second = std::make_unique<Cursor>(kFirstSequence);
  return *it->second;
}

Status PrefixQueue::Enqueue(std::string_view prefix, std::string_view item) {
  const std::string prefixes[] = {std::string(prefix)};
  return EnqueueToAll(prefixes, item);
}

Status PrefixQueue::EnqueueToAll(std::span<const std::string> prefixes, std::string_view item) {
  if (Status open = CheckOpen(); !open) return open;
  std::vector<std::string_view> unique(prefixes.begin(), prefixes.end());
  std::sort(unique.begin(), unique.end());
  // A repeated prefix would write the same key twice, as its tail does not move until the batch is
  // written, yet raise the tail twice and leave a gap.
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  if (unique.empty()) return {};

  // Held from reading the tails until they are raised. Otherwise two appends could pick the same
  // sequence, and the later record would overwrite the earlier.
  std::lock_guard lock(append_mutex_);
  std::vector<Cursor*> cursors;
  cursors.reserve(unique.size());
  rocksdb::WriteBatch batch;
  const rocksdb::Slice value = ToSlice(item);
  for (std::string_view prefix : unique) {
    Cursor& cursor = FindOrAdd(prefix);
    cursors.push_back(&cursor);
    const auto length = EncodeLength(prefix.size());
    // A relaxed load is enough here, since tails change only under the append mutex, which this
    // thread holds.
    const auto sequence = EncodeSequence(cursor.tail.load(std::memory_order_relaxed));
    const rocksdb::Slice key_parts[] = {rocksdb::Slice(length.data(), length.size()), ToSlice(prefix),
                                        rocksdb::Slice(sequence.data(), sequence.size())};
    const rocksdb::Status status =
        batch.Put(rocksdb::SliceParts(key_parts, 3), rocksdb::SliceParts(&value, 1));
    if (!status.ok()) return Fail(ToError(status));
  }
  if (const rocksdb::Status status = db_->Write(rocksdb::WriteOptions(), &batch); !status.ok()) {
    return Fail(ToError(status));
  }
  // Published only now: a consumer that sees the new tail finds the record.
  for (Cursor* cursor : cursors) {
    cursor->tail.store(cursor->tail.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  return {};
}

Result<std::optional<PrefixQueue::LeasedItem>> PrefixQueue::SeekItem(std::string_view prefix, uint64_t sequence,
                                                                    uint64_t end) {
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  it->Seek(ToSlice(ItemKey(prefix, sequence)));
  if (!it->Valid()) {
    if (const rocksdb::Status status = it->status(); !status.ok()) return Fail(ToError(status));
    return std::nullopt;
  }
  const std::optional<ParsedKey> found = ParseKey(ToView(it->key()));
  // The seek may land on another prefix, or on a record whose append is written but whose tail is
  // not yet raised. Leasing the latter would move next past tail.
  if (!found || found->prefix != prefix || found->sequence >= end) return std::nullopt;
  return LeasedItem{found->sequence, std::string(ToView(it->value()))};
}

Result<std::optional<PrefixQueue::LeasedItem>> PrefixQueue::Lease(std::string_view prefix) {
  if (Status open = CheckOpen(); !open) return Fail(open.error());
  Cursor* cursor = Find(prefix);
  if (cursor == nullptr) return std::nullopt;

  std::lock_guard lock(cursor->consumer_mutex);
  // Released items lie below next, so they must go out first to keep the order. Each pass either
  // returns or removes one entry, so the loop ends.
  while (!cursor->released.empty()) {
    const uint64_t sequence = *cursor->released.begin();
    std::string item;
    const rocksdb::Status read = db_->Get(rocksdb::ReadOptions(), ToSlice(ItemKey(prefix, sequence)), &item);
    if (read.IsNotFound()) {  // only a damaged database gets here
      cursor->released.erase(cursor->released.begin());
      continue;
    }
    // The sequence is still in the released set at this point, so a later call tries the same item
    // again.
    if (!read.ok()) return Fail(ToError(read));
    cursor->released.erase(cursor->released.begin());
    cursor->leased.insert(sequence);
    return LeasedItem{sequence, std::move(item)};
  }

  // Pairs with the release store in EnqueueToAll(): a tail seen here means that the records below
  // it can be read.
  const uint64_t tail = cursor->tail.load(std::memory_order_acquire);
  if (cursor->next >= tail) return std::nullopt;
  LeasedItem leased{cursor->next, {}};
  const rocksdb::Status read = db_->Get(rocksdb::ReadOptions(), ToSlice(ItemKey(prefix, leased.sequence)), &leased.item);
  if (read.IsNotFound()) {
    // A gap left by items confirmed out of order before a restart.
    Result<std::optional<LeasedItem>> found = SeekItem(prefix, leased.sequence, tail);
    if (!found) return found;
    // Moves past the gap for good. With next at 5, tail at 9 and the first record at 7, next
    // becomes 7 and then 8 below; with no record found it becomes 9, and later calls answer from
    // memory.
    cursor->next = *found ? (*found)->sequence : tail;
    if (!*found) return std::nullopt;
    leased = std::move(**found);
  } else if (!read.ok()) {
    return Fail(ToError(read));
  }
  cursor->next = leased.sequence + 1;
  cursor->leased.insert(leased.sequence);
  return leased;
}

Status PrefixQueue::Confirm(std::string_view prefix, uint64_t sequence) {
  if (Status open = CheckOpen(); !open) return open;
  Cursor* cursor = Find(prefix);
  if (cursor == nullptr) return Failf("prefix queue: {} is not leased", sequence);
  std::lock_guard lock(cursor->consumer_mutex);
  const auto leased = cursor->leased.find(sequence);
  if (leased == cursor->leased.end()) return Failf("prefix queue: {} is not leased", sequence);
  // Deleted before the lease is dropped: if the delete fails, the item is still leased and can be
  // confirmed again or released.
  if (const rocksdb::Status removed = db_->Delete(rocksdb::WriteOptions(), ToSlice(ItemKey(prefix, sequence)));
      !removed.ok()) {
    return Fail(ToError(removed));
  }
  cursor->leased.erase(leased);
  return {};
}

Status PrefixQueue::ConfirmAll(std::span<const LeaseRef> leases) {
  if (Status open = CheckOpen(); !open) return open;
  rocksdb::WriteBatch batch;
  // Remembers what went into the batch, so that only those leases are dropped after the write. A
  // lease named twice does no harm: the second delete and the second erase find nothing.
  std::vector<std::pair<Cursor*, uint64_t>> confirmed;
  confirmed.reserve(leases.size());
  for (const LeaseRef& lease : leases) {
    Cursor* cursor = Find(lease.prefix);
    if (cursor == nullptr) continue;
    // Held for this one entry only. Consumer mutexes are taken one after the other, never two
    // together, so the order of the leases cannot cause a deadlock.
    std::lock_guard lock(cursor->consumer_mutex);
    if (!cursor->leased.contains(lease.sequence)) continue;
    if (const rocksdb::Status status = batch.Delete(ToSlice(ItemKey(lease.prefix, lease.sequence))); !status.ok()) {
      return Fail(ToError(status));
    }
    confirmed.emplace_back(cursor, lease.sequence);
  }
  if (confirmed.empty()) return {};
  if (const rocksdb::Status status = db_->Write(rocksdb::WriteOptions(), &batch); !status.ok()) {
    return Fail(ToError(status));
  }
  // Only the lease's holder confirms or releases it, so the leases checked
  // above are still leased.
  for (auto [cursor, sequence] : confirmed) {
    std::lock_guard lock(cursor->consumer_mutex);
    cursor->leased.erase(sequence);
  }
  return {};
}

Status PrefixQueue::RemoveExpired(const std::function<bool(std::string_view item)>& expired,
                                  const std::function<void(std::string_view prefix, uint64_t count)>& removed) {
  if (Status open = CheckOpen(); !open) return open;
  std::vector<std::pair<std::string, Cursor*>> cursors;
  {
    // The map is copied under a short lock, so that the walk below does not keep new prefixes from
    // being added while it reads the disk.
    std::shared_lock lock(cursors_mutex_);
    cursors.reserve(cursors_.size());
    for (const auto& [prefix, cursor] : cursors_) cursors.emplace_back(prefix, cursor.get());
  }
  // One iterator for the whole walk: its view is taken now, and the items
  // it walks (never leased, at or after a cursor's `next`) can only be
  // removed by this walk meanwhile.
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
  for (const auto& [prefix, cursor] : cursors) {
    std::lock_guard lock(cursor->consumer_mutex);
    rocksdb::WriteBatch batch;
    // Released items come first in their queue.
    std::vector<uint64_t> released_expired;
    // A released item that has not expired stands before every item never leased, so it ends the
    // walk of this prefix and the second part is skipped.
    bool head_expired = true;
    for (uint64_t sequence : cursor->released) {
      std::string item;
      const rocksdb::Status read = db_->Get(rocksdb::ReadOptions(), ToSlice(ItemKey(prefix, sequence)), &item);
      if (read.IsNotFound()) continue;
      if (!read.ok()) return Fail(ToError(read));
      if (!expired(item)) {
        head_expired = false;
        break;
      }
      batch.Delete(ToSlice(ItemKey(prefix, sequence)));
      released_expired.push_back(sequence);
    }
    // Then the items never leased, from `next` on.
    uint64_t count = released_expired.size();
    // A local copy, stored in the cursor only after the write. With records 10, 11 and 13 expired
    // and 14 not, next goes from 10 to 14 while count is 3: gaps are passed but not counted.
    uint64_t next = cursor->next;
    const uint64_t tail = cursor->tail.load(std::memory_order_acquire);
    if (head_expired && next < tail) {
      const std::string end = ItemKey(prefix, tail);
      for (it->Seek(ToSlice(ItemKey(prefix, next))); it->Valid() && ToView(it->key()) < end; it->Next()) {
        const std::optional<ParsedKey> found = ParseKey(ToView(it->key()));
        if (!found || found->prefix != prefix || !expired(ToView(it->value()))) break;
        batch.Delete(it->key());
        next = found->sequence + 1;
        ++count;
      }
      if (const rocksdb::Status status = it->status(); !status.ok()) return Fail(ToError(status));
    }
    if (count == 0) continue;
    if (const rocksdb::Status status = db_->Write(rocksdb::WriteOptions(), &batch); !status.ok()) {
      return Fail(ToError(status));
    }
    for (uint64_t sequence : released_expired) cursor->released.erase(sequence);
    cursor->next = next;
    // Called with this prefix's consumer mutex held, so the callback must not call back into the
    // queue for this prefix: the mutex is not recursive.
    removed(prefix, count);
  }
  return {};
}

Status PrefixQueue::Compact() {
  if (Status open = CheckOpen(); !open) return open;
  // Two null bounds select the whole key range.
  if (const rocksdb::Status status = db_->CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
      !status.ok()) {
    return Fail(ToError(status));
  }
  return {};
}

void PrefixQueue::Release(std::string_view prefix, uint64_t sequence) {
  Cursor* cursor = Find(prefix);
  if (cursor == nullptr) return;
  std::lock_guard lock(cursor->consumer_mutex);
  // Only a sequence that was really leased becomes available, so a second release, or one after a
  // confirm, cannot bring back a removed item.
  if (cursor->leased.erase(sequence) != 0) cursor->released.insert(sequence);
}

Result<std::string> PrefixQueue::Dequeue(std::string_view prefix) {
  Result<std::optional<LeasedItem>> leased = Lease(prefix);
  if (!leased) return Fail(leased.error());
  if (!*leased) return EmptyError();
  if (Status confirmed = Confirm(prefix, (*leased)->sequence); !confirmed) {
    // Without this, the item would stay leased with no holder, and no consumer would get it until
    // the queue is opened again.
    Release(prefix, (*leased)->sequence);
    return Fail(confirmed.error());
  }
  return std::move((*leased)->item);
}

Status PrefixQueue::PutBack(std::string_view prefix, std::string_view item) {
  if (Status open = CheckOpen(); !open) return open;
  Cursor& cursor = FindOrAdd(prefix);
  std::lock_guard lock(cursor.consumer_mutex);
  // Everything below the first item not yet removed is free.
  uint64_t first = cursor.next;
  if (!cursor.released.empty()) first = std::min(first, *cursor.released.begin());
  if (!cursor.leased.empty()) first = std::min(first, *cursor.leased.begin());
  // Takes the sequence just below the lowest one in use: with next at 8, released {7} and leased
  // {5}, the item gets 4.
  const uint64_t sequence = first - 1;
  const rocksdb::Status status =
      db_->Put(rocksdb::WriteOptions(), ToSlice(ItemKey(prefix, sequence)), ToSlice(item));
  if (!status.ok()) return Fail(ToError(status));
  // Added as released instead of lowering next, which would hand out the leased items in between a
  // second time.
  cursor.released.insert(sequence);
  return {};
}

uint64_t PrefixQueue::LengthLocked(const Cursor& cursor) {
  const uint64_t tail = cursor.tail.load(std::memory_order_acquire);
  // The test keeps the unsigned subtraction from wrapping. With next at 5, tail at 9, one released
  // and two leased items, the length is 4 + 1 + 2 = 7.
  return (tail > cursor.next ? tail - cursor.next : 0) + cursor.released.size() + cursor.leased.size();
}

uint64_t PrefixQueue::Length(std::string_view prefix) const {
  Cursor* cursor = Find(prefix);
  if (cursor == nullptr) return 0;
  std::lock_guard lock(cursor->consumer_mutex);
  return LengthLocked(*cursor);
}

uint64_t PrefixQueue::TotalLength() const {
  // The map lock is held throughout, with the consumer mutexes taken inside it one by one, so
  // under concurrent use the sum is not a single moment's picture.
  std::shared_lock map_lock(cursors_mutex_);
  uint64_t total = 0;
  for (const auto& [prefix, cursor] : cursors_) {
    std::lock_guard lock(cursor->consumer_mutex);
    total += LengthLocked(*cursor);
  }
  return total;
}

}  // namespace zentiq
