// A persistent FIFO queue per byte prefix, on a RocksDB database of its own:
// the subscriber queues of the queue, one per subscriber id.
//
// What callers may rely on:
// - Items of one prefix come out in the order in which they were added.
//   PutBack() puts an item in front of all others of its prefix.
// - Every write (append, removal, put-back) is in RocksDB's write-ahead log
//   before the call returns: it survives a crash of the process. The log is
//   not synced, so a power loss or an operating-system crash can lose the
//   operations of the last moments (removed items may come back, appended
//   ones may vanish; the order of what remains is kept).
// - Dequeue() removes the item durably (as above) before it returns it.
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
// adjacent and in order. Head and tail sequence numbers live in memory and
// are found again by Open() with two seeks per prefix, so a dequeue is one
// point read and one delete however many items were removed before.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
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

  // Removes and returns the first item of `prefix`'s queue.
  // Errors: "prefix queue is empty", "prefix queue is closed", RocksDB's.
  Result<std::string> Dequeue(std::string_view prefix);

  // Puts `item` in front of every item of `prefix`'s queue, so the next
  // Dequeue() returns it: for an item that was dequeued but could not be
  // delivered.
  Status PutBack(std::string_view prefix, std::string_view item);

  // Items in `prefix`'s queue, from memory.
  uint64_t Length(std::string_view prefix) const;

 private:
  // Sequence numbers of one prefix: items are [head, tail). A new prefix
  // starts in the middle of the range so that put-backs have room below.
  struct Cursor {
    explicit Cursor(uint64_t start) : head(start), tail(start) {}
    std::mutex consumer_mutex;  // serialises Dequeue/PutBack: changes head
    std::atomic<uint64_t> head;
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
  Cursor& FindOrAdd(std::string_view prefix);
  Status CheckOpen() const;

  std::unique_ptr<rocksdb::DB> db_;
  mutable std::shared_mutex cursors_mutex_;  // guards the map, not the cursors
  CursorMap cursors_;
  std::mutex append_mutex_;  // serialises appends: changes tails
};

}  // namespace zentiq
