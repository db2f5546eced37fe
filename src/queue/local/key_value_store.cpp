/*
 * Wraps one RocksDB handle and turns its statuses into the queue's own errors. Open() is the way
 * to get a store; each operation on keys then passes CheckOpen() before it touches the handle, so
 * a call after Close() gets an error instead of a null dereference. Single writes go straight to
 * the database, while DeleteAll() gathers its keys in a batch first.
 */
#include "queue/local/key_value_store.h"

#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include "queue/local/rocks_db.h"

namespace zentiq {

using rocks::ToError;
using rocks::ToSlice;
using rocks::ToView;

KeyValueStore::KeyValueStore(std::unique_ptr<rocksdb::DB> db) : db_(std::move(db)) {}

// A destructor cannot return a status, so a caller who needs the outcome calls Close() first.
KeyValueStore::~KeyValueStore() { (void)Close(); }

Result<std::unique_ptr<KeyValueStore>> KeyValueStore::Open(const std::filesystem::path& path) {
  Result<std::unique_ptr<rocksdb::DB>> db = rocks::OpenDatabase(path);
  if (!db) return Fail(db.error());
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<KeyValueStore>(new KeyValueStore(std::move(*db)));
}

Status KeyValueStore::Close() { return rocks::CloseDatabase(db_); }

Status KeyValueStore::CheckOpen() const {
  if (!db_) return Fail("store is closed");
  return {};
}

Status KeyValueStore::Put(std::string_view key, std::string_view value) {
  if (Status open = CheckOpen(); !open) return open;
  const rocksdb::Status status = db_->Put(rocksdb::WriteOptions(), ToSlice(key), ToSlice(value));
  if (!status.ok()) return Fail(ToError(status));
  return {};
}

Result<std::optional<std::string>> KeyValueStore::Get(std::string_view key) {
  if (Status open = CheckOpen(); !open) return Fail(open.error());
  std::string value;
  const rocksdb::Status status = db_->Get(rocksdb::ReadOptions(), ToSlice(key), &value);
  // Checked before ok(), because RocksDB reports an absent key as a status that is not ok.
  if (status.IsNotFound()) return std::optional<std::string>();
  if (!status.ok()) return Fail(ToError(status));
  return std::optional<std::string>(std::move(value));
}

Status KeyValueStore::Delete(std::string_view key) {
  if (Status open = CheckOpen(); !open) return open;
  const rocksdb::Status status = db_->Delete(rocksdb::WriteOptions(), ToSlice(key));
  if (!status.ok()) return Fail(ToError(status));
  return {};
}

Status KeyValueStore::WalkKeys(std::string_view start, std::string_view end,
                               const std::function<bool(std::string_view key)>& visit) {
  if (Status open = CheckOpen(); !open) return open;
  // An empty or inverted range: RocksDB would still seek; nothing to visit.
  if (!(start < end)) return {};
  const rocksdb::Slice upper = ToSlice(end);
  rocksdb::ReadOptions options;
  // The options hold only a pointer, so `upper` and the bytes of `end` must outlive the iterator.
  options.iterate_upper_bound = &upper;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(options));
  for (it->Seek(ToSlice(start)); it->Valid(); it->Next()) {
    if (!visit(ToView(it->key()))) break;
  }
  // Valid() turns false at the end of the range and on a read error alike; only the status tells
  // them apart.
  const rocksdb::Status status = it->status();
  if (!status.ok()) return Fail(ToError(status));
  return {};
}

Status KeyValueStore::DeleteAll(std::span<const std::string> keys) {
  if (Status open = CheckOpen(); !open) return open;
  // Nothing is deleted until Write(), so an early return from the loop leaves the store unchanged.
  rocksdb::WriteBatch batch;
  for (const std::string& key : keys) {
    const rocksdb::Status status = batch.Delete(ToSlice(key));
    if (!status.ok()) return Fail(ToError(status));
  }
  const rocksdb::Status status = db_->Write(rocksdb::WriteOptions(), &batch);
  if (!status.ok()) return Fail(ToError(status));
  return {};
}

}  // namespace zentiq
