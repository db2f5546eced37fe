/*
 * Takes the file's path from the environment and reduces the file's content to its first line.
 */
#include "app/password_file.h"

#include <algorithm>
#include <cstdlib>

#include "core/duration.h"
#include "core/private_file.h"

namespace zentiq {
namespace {

// Far more than any password; a larger file is refused.
constexpr size_t kMostRead = 64 * 1024;

}  // namespace

std::optional<std::string> PasswordFileFromEnvironment() {
  // getenv needs a terminated string, which a string_view does not promise, so a temporary copy
  // supplies one.
  const char* path = std::getenv(std::string(kPasswordFileVariable).c_str());
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

Result<std::string> ReadPasswordFile(const std::string& path) {
  Result<std::string> content = ReadPrivateFile(path, "password file", kMostRead);
  if (!content) return content;
  // Without a line break find_first_of gives npos and min keeps the full size. "abc\r\n" is cut to
  // 3 bytes; "\nabc" is cut to none and refused below.
  content->resize(std::min(content->find_first_of("\r\n"), content->size()));
  if (content->empty()) return Failf("password file {} is empty", QuoteText(path));
  return content;
}

}  // namespace zentiq
