// Helpers shared by the two RocksDB adapters of this folder (KeyValueStore
// and PrefixQueue). Internal to zentiq_queue_local: nothing outside it sees
// RocksDB types.
//
// Thread safety: the helpers keep no state; RocksDB's handles are safe for concurrent use.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <rocksdb/db.h>
#include <rocksdb/slice.h>
#include <rocksdb/status.h>

#include "core/error.h"

namespace zentiq::rocks {

inline rocksdb::Slice ToSlice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }
inline std::string_view ToView(const rocksdb::Slice& s) { return std::string_view(s.data(), s.size()); }

// The RocksDB status as an Error whose text is the status's own text, for
// example "IO error: While lock file: <path>/LOCK: Resource temporarily
// unavailable", which has the code ErrorCode::kInUse.
Error ToError(const rocksdb::Status& status);

// Opens the database in `path` with RocksDB's default settings, creating it
// and any missing parent folders first. Errors: the file system's error for
// a folder that cannot be made ("create <path>: <reason>"), else RocksDB's.
Result<std::unique_ptr<rocksdb::DB>> OpenDatabase(const std::filesystem::path& path);

// Closes the database (flushing nothing beyond what RocksDB's own close
// does; the write-ahead log already holds every write) and releases it,
// also when closing reports an error, which is then returned.
Status CloseDatabase(std::unique_ptr<rocksdb::DB>& db);

}  // namespace zentiq::rocks
