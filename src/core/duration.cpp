/*
 * Turns duration text into a signed nanosecond count and back. Parsing eats a view from the left:
 * a sign, then groups of number and unit, summed as an unsigned magnitude that gets its sign at
 * the end. Formatting goes the other way, filling a buffer from its end with the seconds part
 * first, so its helpers write digits backwards and return the new start.
 */
#include "core/duration.h"

#include <cstdint>

#include "core/safe_text.h"

namespace zentiq {
namespace {

// Magnitude of the lowest int64_t, one more than the highest, so -2^63 nanoseconds can be parsed
// while the same positive count is refused at the end.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into *value; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t* value) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying so that x * 10 cannot wrap; the second test catches the last
    // digit, as in 9223372036854775809, where x is 922337203685477580 and passes here.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  *value = x;
  return true;
}

// Consumes leading digits as a fraction; digits beyond 63 bits of precision are dropped.
void LeadingFraction(std::string_view& s, uint64_t* value, double* scale) {
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits past the precision limit are still consumed; left behind, they would stand where the
    // unit is expected.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  *value = x;
  *scale = sc;
}

// Writes v / 10^prec's fraction (".123", trailing zeros dropped) before *w.
char* FormatFraction(char* w, uint64_t* v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = *v % 10;
    // Digits come lowest first, so zeros are skipped until a nonzero one appears: 1500000 with
    // prec 6 writes 5, then the point, and leaves 1 in *v.
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) *--w = '.';
  return w;
}

char* FormatInt(char* w, uint64_t v) {
  if (v == 0) {
    *--w = '0';
    return w;
  }
  while (v > 0) {
    *--w = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Go's %q: short escapes where they exist, \xNN for other ASCII controls
// and for each byte outside well-formed UTF-8, \uNNNN or \UNNNNNNNN for
// code points that do not print; everything else as it is.
std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  out += EscapeText(text);
  out += '"';
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteText(original)); };

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, &whole)) return invalid();
    // LeadingInt also succeeds on no digits, giving 0, so only the change in length tells ".5s"
    // from "0.5s" and lets a lone "." be refused below.
    bool digits_before_point = before != s.size();

    uint64_t fraction = 0;
    double scale = 1;
    bool digits_after_point = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, &fraction, &scale);
      digits_after_point = at != s.size();
    }
    if (!digits_before_point && !digits_after_point) return invalid();

    // The unit runs to the next digit or point, so "1h30m" splits after h, while "1h-30m" yields
    // the unknown unit "h-".
    size_t unit_length = 0;
    while (unit_length < s.size() && s[unit_length] != '.' && !IsDigit(s[unit_length])) ++unit_length;
    if (unit_length == 0) return Fail("time: missing unit in duration " + QuoteText(original));
    std::string_view unit_name = s.substr(0, unit_length);
    s.remove_prefix(unit_length);

    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Fail("time: unknown unit " + QuoteText(unit_name) + " in duration " + QuoteText(original));
    }
    // Dividing first keeps the product from wrapping: 2562047h passes, 2562048h does not.
    if (whole > kMaxMagnitude / unit->nanoseconds) return invalid();
    whole *= unit->nanoseconds;
    if (fraction > 0) {
      // For "1.5h" fraction is 5 and scale 10, which adds 5 * 360000000000 to 3600000000000; a
      // remainder below one nanosecond is cut off.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanoseconds) / scale));
      if (whole > kMaxMagnitude) return invalid();
    }
    total += whole;
    if (total > kMaxMagnitude) return invalid();
  }
  if (negative) return Duration{static_cast<int64_t>(0 - total)};
  if (total > kMaxMagnitude - 1) return invalid();
  return Duration{static_cast<int64_t>(total)};
}

std::string FormatDuration(Duration d) {
  char buffer[32];
  char* const end = buffer + sizeof buffer;
  // The longest text, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
  char* w = end;
  const int64_t count = d.count();
  uint64_t u = static_cast<uint64_t>(count);
  const bool negative = count < 0;
  if (negative) u = 0 - u;

  if (u < 1'000'000'000) {
    int prec = 0;
    *--w = 's';
    if (u == 0) {
      *--w = '0';
      return std::string(w, end);
    }
    if (u < 1'000) {
      prec = 0;
      *--w = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      *--w = '\xB5';  // U+00B5 micro sign, two bytes
      *--w = '\xC2';
    } else {
      prec = 6;
      *--w = 'm';
    }
    w = FormatFraction(w, &u, prec);
    w = FormatInt(w, u);
  } else {
    *--w = 's';
    w = FormatFraction(w, &u, 9);
    w = FormatInt(w, u % 60);
    u /= 60;
    // Larger units appear only when something is left to carry, so 59 s gives "59s" and 3600 s
    // gives "1h0m0s".
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace zentiq
