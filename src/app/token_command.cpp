/*
 * Makes a random subscriber token and prints it once, beside a token-file line that holds only its
 * hash. The command's action passes the parsed words to PrintNewToken, which checks the id before
 * it draws a token and writes both to the given stream. The hash covers the token's text as
 * printed, not the random bytes behind it, so a check must hash that same text.
 */
#include "app/token_command.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

namespace zentiq {
namespace {

constexpr size_t kTokenBytes = 32;
// The longest subscriber id the server takes.
constexpr size_t kLongestSubscriberId = 256;

std::string Base64Url(std::span<const unsigned char> bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  uint32_t bits = 0;
  int held = 0;
  for (const unsigned char byte : bytes) {
    // Old bits may fall off the top: at most 4 are left over here, so 12 with the new byte.
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      text.push_back(kAlphabet[(bits >> held) & 63]);
    }
  }
  // 32 bytes are 256 bits: 42 full characters and 4 bits over, which move left by 2 to make the
  // 43rd.
  if (held > 0) text.push_back(kAlphabet[(bits << (6 - held)) & 63]);
  return text;
}

// The id and the hash share one line, parted by a space, so a blank or line break inside the id
// would break that form. The length counts bytes, not characters.
bool UsableInTokenFile(std::string_view id) {
  return !id.empty() && id.size() <= kLongestSubscriberId && id.front() != '#' &&
         std::none_of(id.begin(), id.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

}  // namespace

std::string TokenHashHex(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), hash.data());
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : hash) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

Result<std::string> NewSubscriberToken() {
  // OpenSSL's generator, seeded from the system's random source (getrandom
  // on Linux, BCryptGenRandom on Windows).
  std::array<unsigned char, kTokenBytes> bytes{};
  // On failure the buffer may still hold its zeros, which must not become a token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    return Failf("reading the system's random source: {}", reason != nullptr ? reason : "no entropy");
  }
  return Base64Url(bytes);
}

Status PrintNewToken(const std::vector<std::string>& arguments, std::ostream& out) {
  if (arguments.size() != 1) return Fail("usage: token <subscriber id>");
  const std::string& id = arguments.front();
  if (!UsableInTokenFile(id)) {
    return Failf("the subscriber id must not be empty, hold blanks or line breaks, begin with \"#\" or be longer "
                 "than {} bytes",
                 kLongestSubscriberId);
  }
  Result<std::string> token = NewSubscriberToken();
  if (!token) return Fail(token.error());
  out << "Token for " << id << " (give it to the subscriber; it is not stored anywhere):\n"
      << *token << "\nLine for the token file:\n"
      << id << ' ' << TokenHashHex(*token) << '\n';
  out.flush();
  return {};
}

cli::Command TokenCommand(std::ostream& out) {
  // The action owns the words the parser hands it.
  auto arguments = std::make_shared<std::vector<std::string>>();
  // The raw pointer in `arguments` stays valid only while the action, or a copy of it, lives.
  return cli::Command{
      .name = "token",
      .usage = "Make a new subscriber token and print it with the line to add to the --tokenfile file",
      .args_usage = "SUBSCRIBER_ID",
      .action = [arguments, &out] { return PrintNewToken(*arguments, out); },
      .arguments = arguments.get(),
  };
}

}  // namespace zentiq
