/*
 * Converts between the queue's values and the text a NATS cluster stores or routes by: server
 * lists, subjects, consumer names and line-based records. Encoders and decoders come in pairs, and
 * message types pass through Hex() and Unhex() in the records, so that blanks and line ends stay
 * free as separators. Decoders accept whole lines and whole numbers only and answer the first
 * mismatch with an error that gives a line number instead of quoting the input. No state is
 * shared, so calls need no order.
 */
#include "queue/jetstream/jetstream_naming.h"

#include <array>
#include <charconv>

#include <fmt/format.h>
#include <openssl/sha.h>


namespace zentiq {
namespace {

constexpr size_t kLongestReadableId = 100;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be signed; without the cast a byte such as 0xff would shift to a negative
    // index into kDigits.
    const auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

// Inverse of Hex(), two digits to a byte: "6e65" gives "ne". Odd lengths and pairs that do not
// parse in full, such as "6g", give std::nullopt; empty input gives an empty string.
std::optional<std::string> Unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (error != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

bool IsTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '[' || c == ']' || c == ':';
}

// "host:port" with a port of 1 to 65535; IPv6 hosts in brackets.
bool IsHostAndPort(std::string_view authority) {
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:4222" gives "[::1]"
  // and "4222".
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port = authority.substr(colon + 1);
  for (const char c : host) {
    if (!IsHostCharacter(c)) return false;
  }
  // Wider than a port, so 70000 parses and the range check refuses it. An empty port or trailing
  // characters fail by the error or the end pointer.
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  return error == std::errc() && end == port.data() + port.size() && number >= 1 && number <= 65535;
}

}  // namespace

Result<std::vector<std::string>> ParseQueueUrl(std::string_view url) {
  std::vector<std::string> servers;
  size_t n = 0;
  while (true) {
    ++n;
    const size_t comma = url.find(',');
    // Without a comma the count is npos and substr() takes the rest. A trailing comma leaves an
    // empty last server, which fails the scheme check.
    const std::string_view server = url.substr(0, comma);
    // tls:// asks for TLS, as --queueca does.
    const size_t scheme = server.starts_with("nats://") ? 7 : server.starts_with("tls://") ? 6 : 0;
    if (scheme == 0) return Failf("server {} is not nats://host:port", n);
    const std::string_view authority = server.substr(scheme);
    if (authority.find('@') != std::string_view::npos) {
      return Fail("credentials in the URL are not supported");
    }
    if (!IsHostAndPort(authority)) return Failf("server {} is not nats://host:port", n);
    servers.emplace_back(server);
    if (comma == std::string_view::npos) break;
    url.remove_prefix(comma + 1);
  }
  return servers;
}

std::optional<std::string> TypeSubject(std::string_view prefix, std::string_view messageType) {
  if (messageType.empty()) return std::nullopt;
  // A dot would make two tokens of the type, which the stream's one-token wildcard does not match;
  // an asterisk or ">" would be a wildcard itself.
  for (const char c : messageType) {
    if (!IsTokenCharacter(c)) return std::nullopt;
  }
  return fmt::format("{}.{}", prefix, messageType);
}

std::optional<std::string> SubjectType(std::string_view prefix, std::string_view subject) {
  // The length test comes before the index, so subject[prefix.size()] exists when read; it also
  // refuses a subject that ends at the dot. With prefix "q", "q.news" gives "news".
  if (!subject.starts_with(prefix) || subject.size() <= prefix.size() + 1 || subject[prefix.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view type = subject.substr(prefix.size() + 1);
  for (const char c : type) {
    if (!IsTokenCharacter(c)) return std::nullopt;
  }
  return std::string(type);
}

std::string SubscriberName(std::string_view subscriberId) {
  // Hexadecimal has neither "h" nor "-", so a readable name cannot equal a hashed one. An id of
  // 100 bytes gives 200 digits, one of 101 bytes gives 66 characters.
  if (subscriberId.size() <= kLongestReadableId) return Hex(subscriberId);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(subscriberId.data()), subscriberId.size(), hash.data());
  return "h-" + Hex(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
}

std::string EncodeSubscriptions(const SubscriptionRecord& record) {
  std::string text;
  // Type "news" at sequence 41 becomes "6e657773 41"; the map's order makes equal records equal
  // text.
  for (const auto& [type, sequence] : record) text += fmt::format("{} {}\n", Hex(type), sequence);
  return text;
}

Result<SubscriptionRecord> DecodeSubscriptions(std::string_view text) {
  SubscriptionRecord record;
  size_t n = 0;
  while (!text.empty()) {
    ++n;
    const size_t end = text.find('\n');
    // The last line needs its line end too, so text cut short within a line is refused rather than
    // read as a smaller number.
    if (end == std::string_view::npos) return Fail(Error(ErrorCode::kMalformed, fmt::format("malformed subscription record line {}", n)));
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return Fail(Error(ErrorCode::kMalformed, fmt::format("malformed subscription record line {}", n)));
    std::optional<std::string> type = Unhex(line.substr(0, blank));
    const std::string_view digits = line.substr(blank + 1);
    uint64_t sequence = 0;
    const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
    if (!type || error != std::errc() || last != digits.data() + digits.size()) {
      return Fail(Error(ErrorCode::kMalformed, fmt::format("malformed subscription record line {}", n)));
    }
    record.insert_or_assign(std::move(*type), sequence);
  }
  return record;
}

std::string EncodeSubscriberRecord(const SubscriberRecord& record) {
  std::string text = fmt::format("confirmed {}\nholder {}\n", record.confirmed,
                                 record.holder.empty() ? std::string("-") : record.holder);
  for (const auto& [type, sequence] : record.types) text += fmt::format("type {} {}\n", Hex(type), sequence);
  return text;
}

Result<SubscriberRecord> DecodeSubscriberRecord(std::string_view text) {
  SubscriberRecord record;
  size_t n = 0;
  auto malformed = [&n] {
    return Fail(Error(ErrorCode::kMalformed, fmt::format("malformed subscriber record line {}", n)));
  };
  auto number = [](std::string_view digits, uint64_t& out) {
    const auto [last, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    return error == std::errc() && last == digits.data() + digits.size();
  };
  while (!text.empty()) {
    ++n;
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return malformed();
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return malformed();
    const std::string_view field = line.substr(0, blank);
    line.remove_prefix(blank + 1);
    if (field == "confirmed" && n == 1) {
      if (!number(line, record.confirmed)) return malformed();
    } else if (field == "holder" && n == 2) {
      if (line != "-") {
        if (line.empty() || line.find_first_not_of("0123456789abcdef") != std::string_view::npos) return malformed();
        record.holder = std::string(line);
      }
    } else if (field == "type" && n > 2) {
      const size_t split = line.find(' ');
      if (split == std::string_view::npos) return malformed();
      std::optional<std::string> type = Unhex(line.substr(0, split));
      uint64_t since = 0;
      if (!type || !number(line.substr(split + 1), since)) return malformed();
      record.types.insert_or_assign(std::move(*type), since);
    } else {
      return malformed();
    }
  }
  // Both fixed lines are required: empty text and a lone confirmed line end here.
  if (n < 2) return malformed();
  return record;
}

}  // namespace zentiq
