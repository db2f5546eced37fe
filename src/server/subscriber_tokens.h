// Which subscribers may open a connection: the token file, one line per
// subscriber, "<subscriber id> <SHA-256 of its token in hex>". Blanks and
// tabs around and between the two fields are ignored, as are blank lines and
// lines whose first non-blank character is "#". Only the hashes are held:
// a token is hashed when it is presented and compared in constant time.
//
// The file is looked at again, at most once a second, whenever a token is
// checked; when its modification time, size or identity changed it is read
// again, so that subscribers can be added or revoked while the server runs.
// A file that became unreadable or malformed logs its error once and leaves
// the tokens read before in force (an editor that is half-way through
// writing it does not lock every subscriber out).
//
// No token, and no content of the file, ever appears in an error or a log
// line; error texts name the line number only.
//
// Thread safety: every member may be called from any thread. Blocking: a
// check that finds the file changed reads it (a small local file).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"

namespace zentiq {

class SubscriberTokens {
 public:
  using Hash = std::array<unsigned char, 32>;  // SHA-256

  // Reads the file `path`, which only its owner may access
  // (ReadPrivateFile() with "token file"). Errors: the reader's, or
  //   token file "<path>" line <n>: expected "<subscriber id> <SHA-256 of the token in hex>"
  //   token file "<path>" line <n>: the hash is not 64 hexadecimal digits
  //   token file "<path>" line <n>: the subscriber id is longer than 256 bytes
  //   token file "<path>" line <n>: the subscriber id is listed twice
  static Result<std::unique_ptr<SubscriberTokens>> Load(std::string path);

  // The token of an "Authorization: Bearer <token>" value (scheme in any
  // letter case, blanks around the token ignored); std::nullopt for any
  // other value.
  static std::optional<std::string_view> BearerToken(std::string_view authorization);

  static Hash HashToken(std::string_view token);

  // The hash of `token` when it is the token of `subscriberId`; std::nullopt
  // when the id is not in the file, the token does not match, or there is
  // no token.
  std::optional<Hash> Authenticate(std::string_view subscriberId, std::optional<std::string_view> token);

  // Whether `subscriberId` still holds the token whose hash is `hash` (it
  // was neither removed from the file nor given another token).
  bool StillValid(std::string_view subscriberId, const Hash& hash);

 private:
  using Table = std::unordered_map<std::string, Hash>;
  struct FileStamp {
    int64_t mtime_ns = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
    bool operator==(const FileStamp&) const = default;
  };

  explicit SubscriberTokens(std::string path) : path_(std::move(path)) {}
  static Result<Table> Parse(std::string_view text, std::string_view quoted_path);
  // The stamp of the file now; std::nullopt when it cannot be looked at.
  std::optional<FileStamp> Stamp() const;
  // Re-reads the file when it changed; at most once a second. Holds mutex_.
  void RefreshLocked();

  const std::string path_;
  std::mutex mutex_;
  Table table_;
  std::optional<FileStamp> stamp_;        // of the content in table_, or of the last failed read
  std::chrono::steady_clock::time_point checked_at_;
};

}  // namespace zentiq
