// What DownloadFile does alike on every system; the file calls are in
// download_file_posix.cpp and download_file_windows.cpp.
#include "update/download_file.h"

#include <fmt/format.h>

namespace zentiq {

DownloadFile::DownloadFile(std::string path, uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}

bool DownloadFile::IsTemporaryName(std::string_view name) {
  constexpr std::string_view kPart = ".part";
  // The length test also keeps the subtraction below from wrapping around. The 22 characters are
  // the dot, 16 digits and the 5 of ".part"; capital hex digits do not match.
  if (name.size() < kTemporarySuffixLength || !name.ends_with(kPart)) return false;
  const std::string_view suffix = name.substr(name.size() - kTemporarySuffixLength);
  if (suffix[0] != '.') return false;
  for (char c : suffix.substr(1, 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads what Limit() has found, so Limit() must have run first, as it does in Announce's
// condition.
std::string DownloadFile::LimitText() const {
  if (limit_by_space_) return fmt::format("half the free space of its file system ({})", http::FormatSize(limit_));
  return "the limit of " + http::FormatSize(limit_);
}

Status DownloadFile::Announce(int64_t length) {
  // The sign is tested before the cast, which would turn -1 into a huge number. Zero and negative
  // lengths pass, as does one equal to the cap.
  if (length > 0 && static_cast<uint64_t>(length) > Limit()) {
    return Failf("the download announces {} bytes, more than {}", length, LimitText());
  }
  return {};
}

}  // namespace zentiq
