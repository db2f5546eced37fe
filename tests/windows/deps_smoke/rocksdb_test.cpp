/*
 * Writes to a RocksDB database, closes it and reads the data back from a second instance, then
 * deletes it from disk.
 */
#include <windows.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

namespace {

// A fresh folder under the temporary folder, its name outside ASCII so that
// the UTF-8 file names of the build are exercised.
std::string FreshFolder() {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  EXPECT_GT(length, 0u);
  std::wstring folder = std::wstring(temp, length) + L"zentiq-r\u00f6cks-" + std::to_wstring(GetCurrentProcessId());
  int size = WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(size - 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, folder.c_str(), -1, utf8.data(), size, nullptr, nullptr);
  return utf8;
}

TEST(RocksDb, PutGetBatchIterateReopen) {
  const std::string path = FreshFolder();
  rocksdb::Options options;
  options.create_if_missing = true;
  {
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(options, path, &raw).ok());
    std::unique_ptr<rocksdb::DB> db(raw);
    ASSERT_TRUE(db->Put({}, "b", "2").ok());
    rocksdb::WriteBatch batch;
    batch.Put("a", "1");
    batch.Put("c", "3");
    // The batch applies as one unit and removes the "b" stored before it, leaving a and c.
    batch.Delete("b");
    ASSERT_TRUE(db->Write({}, &batch).ok());
    ASSERT_TRUE(db->Flush({}).ok());
  }
  // The block above has closed the first instance and released its lock, without which this second
  // open would fail.
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(options, path, &raw).ok());
  std::unique_ptr<rocksdb::DB> db(raw);
  std::string value;
  ASSERT_TRUE(db->Get({}, "a", &value).ok());
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(db->Get({}, "b", &value).IsNotFound());
  std::string walk;
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator({}));
  for (it->SeekToFirst(); it->Valid(); it->Next()) walk += it->key().ToString() + it->value().ToString();
  EXPECT_EQ(walk, "a1c3");
  // The iterator must go before its database, and the database must be closed before DestroyDB can
  // remove its files.
  it.reset();
  db.reset();
  EXPECT_TRUE(rocksdb::DestroyDB(path, options).ok());
}

}  // namespace
