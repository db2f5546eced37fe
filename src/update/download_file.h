// A downloaded file that appears under its name only once it is complete.
//
// The bytes go into a temporary file beside the target ("<name>.<random>.part"
// in the same directory, so that the final rename stays on one file
// system). Commit() renames it over the target; until then an existing file
// of that name is left as it was, and a download that fails or is abandoned
// leaves no partial file behind. On Linux the file has the permission bits
// 0755 (rwxr-xr-x) whatever the process's umask, from its creation on, and
// while it is written this process holds an exclusive lock (flock) on it;
// on Windows it is open without sharing, which keeps others from opening or
// deleting it. That is how RemoveAbandonedParts tells a live download from
// one whose process was killed.
//
// The decoded download is capped at `max_bytes` (kMaxDownloadBytes unless
// the constructor is told otherwise) and at half the space that is free on
// the target's file system when the download starts: a small compressed
// answer can decode to far more than the file system holds, and the
// database and queue may live on that same file system.
//
// Thread safety: one thread at a time. Blocking: file system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "http/http_client.h"

namespace zentiq {

// The largest program a download may bring: 256 MiB, many times a release
// build of this program (about 10 MiB) and far below what the queue and the
// database need to keep working on the same file system.
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{256} << 20;

// The longest file name that `folder` allows, in bytes (255 where the
// system cannot tell).
size_t LongestFileName(const std::string& folder);

class DownloadFile final : public http::BodySink {
 public:
  // The length of what the temporary name adds to the target's name:
  // "." then 16 hexadecimal digits then ".part".
  static constexpr size_t kTemporarySuffixLength = 22;

  // `path` names the target; nothing is created yet.
  explicit DownloadFile(std::string path, uint64_t max_bytes = kMaxDownloadBytes);
  // Removes the temporary file unless Commit() succeeded.
  ~DownloadFile() override;

  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Refuses, before anything is written, an answer whose announced length
  // exceeds the cap. Errors:
  //   the download announces <n> bytes, more than the limit of <cap>
  //   the download announces <n> bytes, more than half the free space of its file system (<half>)
  Status Announce(int64_t length) override;

  // Appends to the temporary file, creating it on the first call. Errors:
  //   the download is larger than the limit of <cap>
  //   the download is larger than half the free space of its file system (<half>)
  //   open <temporary>: <system text>
  //   write <temporary>: <system text>
  // <cap> and <half> are written as "256 MiB" for whole mebibytes, "64 KiB"
  // for whole kibibytes, else "<n> bytes".
  Status Append(std::string_view piece) override;

  // Creates the (empty) temporary file when no piece came, writes it to
  // disk and renames it over the target. Errors: the open error above, and
  //   sync <temporary>: <system text>
  //   rename <temporary> <target>: <system text>
  //   close <target>: <system text>     (the file is in place)
  Status Commit();

  // Removes the temporary files of downloads into `directory` whose names
  // begin with `prefix` and that no process holds locked: what a killed
  // download (kill -9, a power cut) left behind. Files that cannot be
  // opened or removed are left alone; nothing is reported.
  static void RemoveAbandonedParts(const std::string& directory, std::string_view prefix);

 private:
  // "<anything>.<16 hexadecimal digits>.part", as Open() names them.
  static bool IsTemporaryName(std::string_view name);
  Status Open();
  // The cap in force, found on first use; `limit_by_space_` tells which.
  uint64_t Limit();
  std::string LimitText() const;

  std::string path_;
  uint64_t max_bytes_;
  uint64_t limit_ = 0;
  bool limit_known_ = false;
  bool limit_by_space_ = false;
  uint64_t written_ = 0;
  std::string temporary_;  // empty until created
  intptr_t fd_ = -1;        // a descriptor, or a HANDLE on Windows
  bool committed_ = false;
};

}  // namespace zentiq
