// Realistic RNP nominations responses of any size, for tests, simulators and
// benchmarks. Each sample comes with the records that flattening it must
// give, worked out by the generator itself (not by reading its own output).
//
// A response covers half-hourly time slots of business days of the four
// interconnectors, both directions, with several nomination types per slot
// and direction, so every row has its own primary key. With variations on,
// some rows carry nulls, keys in other letter cases, zoneless time texts and
// keys that no field knows, as the service's answers may.
//
// The values are plausible, not real: ids, short names, party codes and the
// direction texts are made up.
//
// Thread safety: pure functions; the same options give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "etl/record/nomination.h"

namespace zentiq::sample_nominations {

struct Interconnector {
  std::string_view name;  // "IFA", "IFA2", "BritNed", "Nemo Link"
  int64_t direction_a_id;
  std::string_view direction_a_short_name;
  int64_t direction_b_id;
  std::string_view direction_b_short_name;
  int capacity_mw;
  bool has_eprogram_britned;  // eprogramBritned is null for the others
};

// The four interconnectors, in the order of the daemon's pipelines.
std::span<const Interconnector> Interconnectors();

// Nomination types written into the direction text ("A-LT", "B-DA", ...).
inline constexpr std::string_view kNominationTypes[] = {"LT", "DA", "ID"};

struct Options {
  size_t interconnector = 0;  // index into Interconnectors()
  // The busDay instant: 22:00 UTC of the day before the business day.
  Time business_day = Time::Date(2021, 6, 14, 22, 0, 0, 0, Zone::Utc());
  int slots = 48;  // half-hour slots from business_day on
  uint64_t seed = 1;
  bool variations = true;
};

struct Sample {
  std::string body;                     // the response document
  std::vector<Nomination> nominations;  // what flattening `body` gives
};

// One interconnector's business day: slots x 2 directions x 3 types rows.
Sample GenerateResponse(const Options& options);

// Business days of the four interconnectors in turn (from
// options.business_day on, one day after another) in one response, until
// the body holds at least target_bytes. options.interconnector is not used;
// each interconnector-day gets its own seed derived from options.seed.
Sample GenerateResponseOfSize(size_t target_bytes, const Options& options = {});

}  // namespace zentiq::sample_nominations
