#include "queue/local/rocks_db.h"

#include <system_error>

#include <rocksdb/options.h>

namespace zentiq::rocks {

Error ToError(const rocksdb::Status& status) {
  // RocksDB reports a LOCK file held by another process as a plain I/O
  // error; its text is the only sign of it.
  std::string text = status.ToString();
  // On Windows the system's part of the text ends with a line break
  // (FormatMessage's), which would split the log line it lands in.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (status.IsIOError() && text.find("lock file") != std::string::npos) return Error(ErrorCode::kInUse, text);
  return Error(text);
}

Result<std::unique_ptr<rocksdb::DB>> OpenDatabase(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Failf("create {}: {}", path.string(), ec.message());

  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  const rocksdb::Status status = rocksdb::DB::Open(options, path.string(), &raw);
  std::unique_ptr<rocksdb::DB> db(raw);
  if (!status.ok()) return Fail(ToError(status));
  return db;
}

Status CloseDatabase(std::unique_ptr<rocksdb::DB>& db) {
  if (!db) return {};
  const rocksdb::Status status = db->Close();
  db.reset();
  if (!status.ok()) return Fail(ToError(status));
  return {};
}

}  // namespace zentiq::rocks
