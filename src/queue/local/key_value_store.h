// An ordered key-value store on disk: the message store of the queue.
//
// Keys sort by unsigned byte value, a shorter key first when it is a prefix
// of a longer one. Every write goes through RocksDB's write-ahead log before
// it returns, so a write that returned survives a crash of the process; it
// is not synced to the disk, so a power loss or an operating-system crash
// can lose the writes of the last moments (the log is in the page cache
// until the kernel writes it back).
//
// Errors are RocksDB's own status texts ("IO error: ...", "Corruption:
// ..."). A key that is absent is not an error: Get() reports it apart.
//
// Thread safety: every member but Close() may be called from any number of
// threads at once. Close() must not overlap any other call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace rocksdb {
class DB;
}

namespace zentiq {

class KeyValueStore {
 public:
  // Opens the store in the folder `path`, creating it (with any missing
  // parent folders) when it does not exist. Fails with RocksDB's error when
  // the store is held by another process or cannot be read, or with
  // "create <path>: <reason>" when the folder cannot be made.
  static Result<std::unique_ptr<KeyValueStore>> Open(const std::filesystem::path& path);

  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;
  // Closes the store if Close() was not called.
  ~KeyValueStore();

  // Releases the store; later calls fail with "store is closed". A second
  // Close() succeeds and does nothing.
  Status Close();

  // Writes `value` under `key`, replacing any value it had.
  Status Put(std::string_view key, std::string_view value);
  // The value of `key`; std::nullopt when the key is absent.
  Result<std::optional<std::string>> Get(std::string_view key);
  // Deleting an absent key succeeds.
  Status Delete(std::string_view key);

  // Calls `visit` with every key in [start, end), in ascending order, until
  // it returns false. The key's bytes are valid during the call only. The
  // error is the walk's error; keys visited before it stay visited.
  Status WalkKeys(std::string_view start, std::string_view end,
                  const std::function<bool(std::string_view key)>& visit);

  // Deletes every key of `keys` in one atomic write: all or none. An empty
  // list still writes an (empty) batch.
  Status DeleteAll(std::span<const std::string> keys);

 private:
  explicit KeyValueStore(std::unique_ptr<rocksdb::DB> db);
  Status CheckOpen() const;

  std::unique_ptr<rocksdb::DB> db_;
};

}  // namespace zentiq
