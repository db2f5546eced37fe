/*
 * Checks presented tokens against a table of subscriber ids and token hashes, and keeps that table
 * in step with its file. Load reads and parses the file before it hands out the object.
 * Authenticate and StillValid then each take the mutex, let RefreshLocked pick up a changed file,
 * and look up the id, so no background thread is needed. Parse fills a separate table and returns
 * it whole or not at all, which is what lets a failed refresh keep the old one.
 */
#include "server/subscriber_tokens.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include "core/ascii.h"
#include "core/duration.h"
#include "core/logger.h"
#include "core/private_file.h"
#include "core/safe_text.h"
#include "server/opening_request.h"

namespace zentiq {
namespace {

// Room for hundreds of thousands of subscribers; a larger file is cut.
constexpr size_t kLargestTokenFile = 16 * 1024 * 1024;
// Checks within this period use the table as it stands, so a revoked token can still pass for
// about this long.
constexpr auto kRefreshPeriod = std::chrono::seconds(1);

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns go too, so files with CRLF line ends parse. The result is a view into the
// caller's text and must not outlive it.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<SubscriberTokens::Hash> ParseHex(std::string_view hex) {
  SubscriberTokens::Hash hash{};
  // The exact length check keeps the indexing below in range.
  if (hex.size() != 2 * hash.size()) return std::nullopt;
  for (size_t i = 0; i < hash.size(); ++i) {
    const int high = HexDigit(hex[2 * i]), low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "a3" gives 10 * 16 + 3 = 163.
    hash[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return hash;
}

}  // namespace

Result<SubscriberTokens::Table> SubscriberTokens::Parse(std::string_view text, std::string_view quoted_path) {
  Table table;
  size_t number = 0;
  while (!text.empty()) {
    // Counted before blank lines and "#" lines are skipped, so that the number in an error is the
    // line's place in the file.
    ++number;
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = Trimmed(text.substr(0, end));
    // A last line without a newline has end == text.size(), and removing end + 1 characters would
    // run past the view: for "ab", 3 is cut to 2.
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty() || line.front() == '#') continue;
    size_t id_end = 0;
    while (id_end < line.size() && !IsBlank(line[id_end])) ++id_end;
    const std::string_view id = line.substr(0, id_end);
    const std::string_view hex = Trimmed(line.substr(id_end));
    // An id alone leaves hex empty; a third field leaves a blank inside it.
    if (hex.empty() || std::any_of(hex.begin(), hex.end(), IsBlank)) {
      return Failf("token file {} line {}: expected \"<subscriber id> <SHA-256 of the token in hex>\"", quoted_path,
                   number);
    }
    const std::optional<Hash> hash = ParseHex(hex);
    if (!hash) return Failf("token file {} line {}: the hash is not 64 hexadecimal digits", quoted_path, number);
    if (id.size() > kMaxSubscriberIdBytes) {
      return Failf("token file {} line {}: the subscriber id is longer than {} bytes", quoted_path, number,
                   kMaxSubscriberIdBytes);
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated id is
    // found.
    if (!table.emplace(std::string(id), *hash).second) {
      return Failf("token file {} line {}: the subscriber id is listed twice", quoted_path, number);
    }
  }
  return table;
}

Result<std::unique_ptr<SubscriberTokens>> SubscriberTokens::Load(std::string path) {
  std::unique_ptr<SubscriberTokens> tokens(new SubscriberTokens(std::move(path)));
  // The stamp comes first: a change during the read is seen at the next check.
  tokens->stamp_ = tokens->Stamp();
  Result<std::string> text = ReadPrivateFile(tokens->path_, "token file", kLargestTokenFile);
  if (!text) return Fail(text.error());
  Result<Table> table = Parse(*text, QuoteText(tokens->path_));
  if (!table) return Fail(table.error());
  tokens->table_ = std::move(*table);
  tokens->checked_at_ = std::chrono::steady_clock::now();
  return tokens;
}

// Inode and device reveal a file that was replaced by another of the same size and time. The time
// is in nanoseconds: 5 s and 20 ns become 5'000'000'020.
std::optional<SubscriberTokens::FileStamp> SubscriberTokens::Stamp() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return std::nullopt;
  return FileStamp{static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                   static_cast<int64_t>(info.st_size), static_cast<uint64_t>(info.st_ino),
                   static_cast<uint64_t>(info.st_dev)};
}

void SubscriberTokens::RefreshLocked() {
  const auto now = std::chrono::steady_clock::now();
  if (now - checked_at_ < kRefreshPeriod) return;
  // Set before the file is looked at, so failed attempts are held to the same period.
  checked_at_ = now;
  const std::optional<FileStamp> stamp = Stamp();
  // Two empty stamps compare equal, so a file that stays missing is not read and logged again at
  // each check; its return changes the stamp.
  if (stamp == stamp_) return;
  // Kept even if the read below fails: a malformed file is tried again only once its stamp
  // changes.
  stamp_ = stamp;
  Result<std::string> text = ReadPrivateFile(path_, "token file", kLargestTokenFile);
  // A read error becomes a Table error here, so both kinds of failure take the one branch that
  // leaves table_ untouched.
  Result<Table> table = text ? Parse(*text, QuoteText(path_)) : Result<Table>(Fail(text.error()));
  if (!table) {
    Logf("error reading the token file again, the tokens read before stay in force: {}", table.error().message());
    return;
  }
  table_ = std::move(*table);
  Logf("token file {} read again: {} subscribers", QuoteText(path_), table_.size());
}

std::optional<std::string_view> SubscriberTokens::BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer";
  authorization = Trimmed(authorization);
  // The size test comes first so that the index is in range. "bearerabc" is refused because no
  // blank follows the scheme.
  if (authorization.size() <= kScheme.size() || !IsBlank(authorization[kScheme.size()])) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (AsciiToLower(authorization[i]) != kScheme[i]) return std::nullopt;
  }
  const std::string_view token = Trimmed(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

SubscriberTokens::Hash SubscriberTokens::HashToken(std::string_view token) {
  Hash hash{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), hash.data());
  return hash;
}

std::optional<SubscriberTokens::Hash> SubscriberTokens::Authenticate(std::string_view subscriberId,
                                                                     std::optional<std::string_view> token) {
  // The hash is computed and compared whether or not the id is known, so
  // that the time taken says nothing about the token.
  const Hash presented = HashToken(token.value_or(""));
  // Taken after the hashing, so that threads do not wait for each other's SHA-256 work.
  std::lock_guard lock(mutex_);
  RefreshLocked();
  const auto line = table_.find(std::string(subscriberId));
  const Hash expected = line != table_.end() ? line->second : Hash{};
  const bool same = CRYPTO_memcmp(presented.data(), expected.data(), presented.size()) == 0;
  // Equal hashes are not enough: the comparison also ran for an unknown id or an absent token, and
  // both must be refused.
  if (!same || !token || line == table_.end()) return std::nullopt;
  return presented;
}

// Works from the hash that Authenticate returned, so a caller can check again later without
// keeping the token.
bool SubscriberTokens::StillValid(std::string_view subscriberId, const Hash& hash) {
  std::lock_guard lock(mutex_);
  RefreshLocked();
  const auto line = table_.find(std::string(subscriberId));
  return line != table_.end() && line->second == hash;
}

}  // namespace zentiq
