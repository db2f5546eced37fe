// A persistent FIFO queue per byte prefix, on a RocksDB database of its own:
// the subscriber queues of the queue, one per subscriber id.
//
// What callers may rely on:
// - Items of one prefix come out in the order in which they were added.
//   PutBack() puts an item in front of all others of its prefix.
// - An item can be leased: Lease() hands it out without removing it,
//   Confirm() removes it, Release() makes it available again, ahead of
//   every item of its prefix that was never leased. A leased item is handed
//   to no one else. Leases live in memory only: after a crash or a Close()
//   every item that was not confirmed is in its queue again, in order.
// - Every write (append, removal, put-back) is in RocksDB's write-ahead log
//   before the call returns: it survives a crash of the process. The log is
//   not synced, so a power loss or an operating-system crash can lose the
//   operations of the last moments (removed items may come back, appended
//   ones may vanish; the order of what remains is kept).
// - Dequeue() removes the item durably (as above) before it returns it;
//   Confirm() likewise removes a leased item before it returns.
// - Dequeue() on a prefix whose queue is empty, or that was never used,
//   fails with "prefix queue is empty". It answers from memory, without
//   touching the disk, so idle polls cost next to nothing.
// - Prefixes are independent; any bytes make a prefix, zero bytes included.
// - Several threads may call any member but Close() at once; consumers of
//   one prefix each get distinct items. Close() must not overlap other calls.
//
// On disk each item is one record: the prefix's length (4 bytes, big
// endian), the prefix, then the item's sequence number (8 bytes, big
// endian); the value is the item. The items of a prefix are therefore
// adjacent and in order. The sequence bounds live in memory and are found
// again by Open() with two seeks per prefix, so a dequeue is one point read
// and one delete however many items were removed before. Items confirmed
// out of order (two consumers of one prefix) leave gaps, which a lease
// steps over with one seek.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace rocksdb {
class DB;
}

namespace zentiq {

class PrefixQueue {
 public:
  // Opens the queue in the folder `path`, creating it (with any missing
  // parent folders) when it does not exist, and recovers every prefix's
  // head and tail. Fails with RocksDB's error when the folder is held by
  // another process or cannot be read, with "create <path>: <reason>" when
  // it cannot be made, and with "prefix queue: malformed record <hex key>"
  // when it holds a record it did not write.
  static Result<std::unique_ptr<PrefixQueue>> Open(const std::filesystem::path& path);

  PrefixQueue(const PrefixQueue&) = delete;
  PrefixQueue& operator=(const PrefixQueue&) = delete;
  // Closes the queue if Close() was not called.
  ~PrefixQueue();

  // Releases the database; later calls fail with "prefix queue is closed".
  // A second Close() succeeds and does nothing.
  Status Close();

  // Appends `item` to the queue of `prefix`.
  Status Enqueue(std::string_view prefix, std::string_view item);

  // Appends `item` to the queue of every prefix in `prefixes` in one atomic
  // write: every queue receives it or none does. A prefix named more than
  // once receives it once. Appends are serialised, so items that one thread
  // appends one after the other keep their order in every queue.
  Status EnqueueToAll(std::span<const std::string> prefixes, std::string_view item);

  // An item handed out by Lease(): it stays in the queue until confirmed.
  struct LeasedItem {
    uint64_t sequence = 0;  // names the lease for Confirm() and Release()
    std::string item;
  };

  // Leases the first available item of `prefix`'s queue: the released item
  // with the lowest sequence if there is one, else the first item never
  // leased. std::nullopt when none is available (the queue is empty or all
  // its items are leased); an unknown prefix is answered from memory.
  // Errors: "prefix queue is closed", RocksDB's.
  Result<std::optional<LeasedItem>> Lease(std::string_view prefix);

  // Removes the leased item for good. Errors: "prefix queue is closed",
  // "prefix queue: <sequence> is not leased", RocksDB's (the lease stays).
  Status Confirm(std::string_view prefix, uint64_t sequence);

  // A lease to confirm with ConfirmAll().
  struct LeaseRef {
    std::string_view prefix;
    uint64_t sequence = 0;
  };

  // Removes the leased items of `leases` in one atomic write: all or none.
  // Entries that are not leased (any more) are skipped. Errors: "prefix
  // queue is closed", RocksDB's (every lease stays).
  Status ConfirmAll(std::span<const LeaseRef> leases);

  // Removes, from every prefix, the items for which `expired` holds that
  // come first in their queue (released items included, leased ones never:
  // their consumer confirms or releases them). The walk of each prefix stops
  // at its first item that has not expired, so items that follow one that
  // has not are kept. Calls `removed` with each prefix and the number of its
  // items removed, when that is not zero. Errors: "prefix queue is closed",
  // RocksDB's (prefixes walked before stay cleaned).
  Status RemoveExpired(const std::function<bool(std::string_view item)>& expired,
                       const std::function<void(std::string_view prefix, uint64_t count)>& removed);

  // Compacts the database, so that removed items give their disk space
  // back. Errors: RocksDB's.
  Status Compact();

  // Gives the leased item back: the next Lease() of its prefix returns it,
  // or an earlier released one. Unknown leases are ignored.
  void Release(std::string_view prefix, uint64_t sequence);

  // Removes and returns the first available item of `prefix`'s queue: a
  // Lease() and its Confirm(). Errors: "prefix queue is empty", those of
  // Lease() and Confirm().
  Result<std::string> Dequeue(std::string_view prefix);

  // Puts `item` in front of every item of `prefix`'s queue, so the next
  // Lease() or Dequeue() returns it: for an item that was dequeued but could
  // not be delivered.
  Status PutBack(std::string_view prefix, std::string_view item);

  // Items of `prefix` not yet removed (leased ones included), from memory.
  // After a restart, gaps left by items confirmed out of order count until
  // a lease steps over them.
  uint64_t Length(std::string_view prefix) const;

  // Items of every prefix, as Length() counts them.
  uint64_t TotalLength() const;

 private:
  // Sequence numbers of one prefix. Items below `next` were leased in this
  // session and are now leased, released or removed; items from `next` up
  // to `tail` were never leased (after a restart some may be gaps). A new
  // prefix starts in the middle of the range so that put-backs have room
  // below.
  struct Cursor {
    explicit Cursor(uint64_t start) : next(start), tail(start) {}
    std::mutex consumer_mutex;  // guards everything but tail
    uint64_t next;
    std::set<uint64_t> released;
    std::set<uint64_t> leased;
    std::atomic<uint64_t> tail;  // changed only under append_mutex_
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using CursorMap = std::unordered_map<std::string, std::unique_ptr<Cursor>, Hash, std::equal_to<>>;

  explicit PrefixQueue(std::unique_ptr<rocksdb::DB> db);
  Status Recover();
  Cursor* Find(std::string_view prefix) const;
  // The first record of `prefix` at or after `sequence` and below `end`.
  Result<std::optional<LeasedItem>> SeekItem(std::string_view prefix, uint64_t sequence, uint64_t end);
  static uint64_t LengthLocked(const Cursor& cursor);
  Cursor& FindOrAdd(std::string_view prefix);
  Status CheckOpen() const;

  std::unique_ptr<rocksdb::DB> db_;
  mutable std::shared_mutex cursors_mutex_;  // guards the map, not the cursors
  CursorMap cursors_;
  std::mutex append_mutex_;  // serialises appends: changes tails
};

}  // namespace zentiq
