// A downloaded file that appears under its name only once it is complete.
//
// The bytes go into a temporary file beside the target ("<name>.<random>.part"
// in the same directory, so that the final rename stays on one file
// system). Commit() renames it over the target; until then an existing file
// of that name is left as it was, and a download that fails or is abandoned
// leaves no partial file behind. The file is created with the permission
// bits 0777 less the process's umask: readable, writable and executable
// where the umask allows it.
//
// Thread safety: one thread at a time. Blocking: file system calls.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "http/http_client.h"

namespace zentiq {

class DownloadFile final : public http::BodySink {
 public:
  // `path` names the target; nothing is created yet.
  explicit DownloadFile(std::string path);
  // Removes the temporary file unless Commit() succeeded.
  ~DownloadFile() override;

  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Appends to the temporary file, creating it on the first call. Errors:
  //   open <temporary>: <system text>
  //   write <temporary>: <system text>
  Status Append(std::string_view piece) override;

  // Creates the (empty) temporary file when no piece came, writes it to
  // disk and renames it over the target. Errors: the open error above, and
  //   sync <temporary>: <system text>
  //   close <temporary>: <system text>
  //   rename <temporary> <target>: <system text>
  Status Commit();

 private:
  Status Open();

  std::string path_;
  std::string temporary_;  // empty until created
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace zentiq
