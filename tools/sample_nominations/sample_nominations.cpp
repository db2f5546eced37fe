/*
 * Builds nominations responses as JSON text together with the records expected from flattening
 * them. AppendRows does the work: for each slot, side and type it fills a Nomination from a seeded
 * random stream, writes the same values as a JSON row and stores the record, so the two stay in
 * step. Wrap then puts the rows into the response envelope. GenerateResponse makes one block,
 * while GenerateResponseOfSize appends blocks to the same buffers until the rows are long enough.
 */
#include "sample_nominations/sample_nominations.h"

#include <array>
#include <iterator>

#include <fmt/format.h>

namespace zentiq::sample_nominations {
namespace {

// The position here is the index that Options carries, and the command line tool maps its ids by
// the same order, so reordering these rows needs the same change there.
constexpr std::array<Interconnector, 4> kInterconnectors = {{
    {"IFA", 1101, "IFA GB>FR", 1102, "IFA FR>GB", 2000, false},
    {"IFA2", 1201, "IFA2 GB>FR", 1202, "IFA2 FR>GB", 1000, false},
    {"BritNed", 1301, "BritNed GB>NL", 1302, "BritNed NL>GB", 1000, true},
    {"Nemo Link", 1401, "Nemo GB>BE", 1402, "Nemo BE>GB", 1000, false},
}};

// Written into the JSON without escaping, so a code must not hold a quote or a backslash; an
// ampersand is fine.
constexpr std::string_view kParties[] = {"10XZQ-ALPHA----1", "10XZQ-BRAVO----2", "10XZQ-CHARLIE--3",
                                         "10XZQ-DELTA----4", "10XZQ-ECHO-&-CO5"};

// The row keys in the order the service sends them.
constexpr std::string_view kRowKeys[] = {
    "businessDay", "interconnectorDirectionAId", "interconnectorDirectionAShortName",
    "interconnectorDirectionBId", "interconnectorDirectionBShortName", "timeFrom", "duration",
    "aggregatedValueDirA", "aggregatedValueDirB", "flow", "direction", "eprogramCustomer",
    "eprogramBritned", "useSpecSol", "partyId"};

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    // The state itself only moves by a fixed step, wrapping on overflow; the mixing works on a
    // copy.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1
  uint64_t Below(uint64_t n) { return Next() % n; }
  bool OneIn(uint64_t n) { return Below(n) == 0; }

 private:
  uint64_t state_;
};

// Full form with milliseconds and the literal Z, or the zoneless form.
std::string TimeText(const Time& t, bool zoneless) {
  const CivilTime c = t.Civil();
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                 c.second);
  if (!zoneless) text += fmt::format(".{:03}Z", c.nanosecond / 1'000'000);
  return text;
}

// A key as written: usually as is, now and then in other letter cases.
std::string KeyText(std::string_view key, Random& random, bool vary) {
  std::string text(key);
  // With variations off, the short circuit takes no draw. Otherwise about one key in 40 changes:
  // flow becomes FLOW or Flow. The second form needs a key that starts with a lower-case letter.
  if (!vary || !random.OneIn(40)) return text;
  if (random.OneIn(2)) {
    for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  } else {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return text;
}

// Whole tenths of a megawatt up to the capacity, so that every value (and
// every difference of two) has a short decimal text.
int64_t Tenths(Random& random, int capacity_mw) {
  // The + 1 makes the capacity itself reachable: 2000 MW draws 0 to 20000 tenths.
  return static_cast<int64_t>(random.Below(static_cast<uint64_t>(capacity_mw) * 10 + 1));
}
double Megawatts(int64_t tenths) { return static_cast<double>(tenths) / 10.0; }

void AppendRows(const Options& options, std::string& rows, std::vector<Nomination>& nominations) {
  const Interconnector& link = kInterconnectors.at(options.interconnector);
  // Mixing in the index gives each interconnector its own stream for the same seed. Every later
  // draw moves this stream, so adding or removing one changes the values after it.
  Random random(options.seed * 0x100000001B3ull + options.interconnector);
  const bool vary = options.variations;
  const std::string business_day = TimeText(options.business_day, false);
  auto out = std::back_inserter(rows);

  for (int slot = 0; slot < options.slots; ++slot) {
    const Time time_from = options.business_day.Add(kMinute * 30 * slot);
    for (char side : {'A', 'B'}) {
      for (std::string_view type : kNominationTypes) {
        Nomination n;
        n.BusinessDay = RnpTime(options.business_day);
        n.InterconnectorDirectionAId = link.direction_a_id;
        n.InterconnectorDirectionAShortName = std::string(link.direction_a_short_name);
        n.InterconnectorDirectionBId = link.direction_b_id;
        n.InterconnectorDirectionBShortName = std::string(link.direction_b_short_name);
        n.TimeFrom = RnpTime(time_from);
        n.Duration = 30;
        const int64_t dir_a = Tenths(random, link.capacity_mw);
        const int64_t dir_b = Tenths(random, link.capacity_mw / 4);
        n.AggregatedValueDirA = Megawatts(dir_a);
        n.AggregatedValueDirB = Megawatts(dir_b);
        // Subtracted as whole tenths and divided once: 3 and 1 give 0.2, while 0.3 - 0.1 in
        // doubles gives 0.19999999999999998. The flow is negative when direction B is the larger.
        n.Flow = Megawatts(dir_a - dir_b);
        n.Direction = fmt::format("{}-{}", side, type);
        n.EprogramCustomer = Megawatts(Tenths(random, link.capacity_mw / 2));
        // Without a drawn value the record keeps its default; the row says null with variations on
        // and writes that default with them off.
        const bool britned_null = !link.has_eprogram_britned && vary;
        if (link.has_eprogram_britned) n.EprogramBritned = Megawatts(Tenths(random, link.capacity_mw / 2));
        n.UseSpecSol = random.OneIn(17);
        const bool party_null = vary && random.OneIn(25);
        if (!party_null) n.PartyId = std::string(kParties[random.Below(std::size(kParties))]);
        // Changes only the written text. The record keeps the same instant, so a reader has to
        // take both forms as equal.
        const bool zoneless = vary && random.OneIn(16);

        // The buffer may already hold rows of earlier blocks, so the comma depends on its content
        // and not on the loop counters.
        if (!rows.empty()) rows.push_back(',');
        // Doubled braces are fmt's escape for single ones, so this opens two objects and the four
        // braces at the end of the row close both.
        fmt::format_to(out, R"({{"columns":{{)");
        auto key = [&](size_t index) { return KeyText(kRowKeys[index], random, vary); };
        fmt::format_to(out, R"("{}":"{}",)", key(0), business_day);
        fmt::format_to(out, R"("{}":{},"{}":"{}",)", key(1), n.InterconnectorDirectionAId, key(2),
                       n.InterconnectorDirectionAShortName);
        fmt::format_to(out, R"("{}":{},"{}":"{}",)", key(3), n.InterconnectorDirectionBId, key(4),
                       n.InterconnectorDirectionBShortName);
        fmt::format_to(out, R"("{}":"{}","{}":{},)", key(5), TimeText(time_from, zoneless), key(6), n.Duration);
        fmt::format_to(out, R"("{}":{},"{}":{},"{}":{},)", key(7), n.AggregatedValueDirA, key(8),
                       n.AggregatedValueDirB, key(9), n.Flow);
        fmt::format_to(out, R"("{}":"{}","{}":{},)", key(10), n.Direction, key(11), n.EprogramCustomer);
        if (britned_null) {
          fmt::format_to(out, R"("{}":null,)", key(12));
        } else {
          fmt::format_to(out, R"("{}":{},)", key(12), n.EprogramBritned);
        }
        fmt::format_to(out, R"("{}":{},)", key(13), n.UseSpecSol);
        if (party_null) {
          fmt::format_to(out, R"("{}":null)", key(14));
        } else {
          fmt::format_to(out, R"("{}":"{}")", key(14), n.PartyId);
        }
        // Keys with no counterpart in the record: flattening has to ignore them.
        if (vary) fmt::format_to(out, R"(,"nominationType":"{}","revision":{})", type, random.Below(5));
        fmt::format_to(out, "}}}}");
        // Moved only now, since the writes above still read from n.
        nominations.push_back(std::move(n));
      }
    }
  }
}

std::string Wrap(const std::string& rows, size_t row_count) {
  return fmt::format(
      R"({{"crossBorderValues":{{"rows":[{}],"rowCount":{},"hasMoreRows":false,)"
      R"("currentPage":{{"pageNumber":1,"pageLength":{},"last":true}},)"
      R"("parametersValidationResult":[{{"parameter":"busDay","valid":true,"messages":[]}}]}}}})",
      rows, row_count, row_count);
}

}  // namespace

// The span refers to a constant array with static lifetime, so it stays valid for the whole run.
std::span<const Interconnector> Interconnectors() { return kInterconnectors; }

Sample GenerateResponse(const Options& options) {
  Sample sample;
  std::string rows;
  AppendRows(options, rows, sample.nominations);
  sample.body = Wrap(rows, sample.nominations.size());
  return sample;
}

Sample GenerateResponseOfSize(size_t target_bytes, const Options& options) {
  Sample sample;
  std::string rows;
  rows.reserve(target_bytes + 4096);
  // Measures the rows without the envelope, so the body ends up somewhat above the target, by up
  // to a block more. Needs at least one slot per block, since otherwise the rows would not grow
  // and the loop would not end.
  for (int block = 0; rows.size() < target_bytes; ++block) {
    Options part = options;
    part.interconnector = static_cast<size_t>(block) % kInterconnectors.size();
    // Integer division moves to the next day after each round of four: block 5 is IFA2 on the
    // second day, with seed + 5.
    part.business_day = options.business_day.AddDate(0, 0, block / static_cast<int>(kInterconnectors.size()));
    part.seed = options.seed + static_cast<uint64_t>(block);
    AppendRows(part, rows, sample.nominations);
  }
  sample.body = Wrap(rows, sample.nominations.size());
  return sample;
}

}  // namespace zentiq::sample_nominations
