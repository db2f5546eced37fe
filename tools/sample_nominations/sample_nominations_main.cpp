// sample_nominations: prints one generated RNP nominations response, as the
// RNP simulator serves it.
//
//   sample_nominations --bus-day 2021-06-14T22:00:00.000Z --ic-id 402
//                      [--slots 48] [--seed 1] [--no-variations]
//
// --bus-day is the request's busDay in the full RnpTime form; --ic-id one of
// the pipelines' interconnector ids (402 IFA, 404 IFA2, 401 BritNed,
// 403 Nemo Link). The body goes to standard output without a final line
// break. Bad arguments: one line on standard error and exit status 2.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "etl/record/rnp_time.h"
#include "sample_nominations/sample_nominations.h"

namespace {

using namespace zentiq;

// The interconnector ids of the pipelines, by index into Interconnectors().
constexpr int64_t kIcIds[] = {402, 404, 401, 403};

template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

int Usage(std::string_view message) {
  fmt::print(stderr, "sample_nominations: {}\n", message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sample_nominations::Options options;
  bool have_day = false;
  bool have_ic = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--no-variations") {
      options.variations = false;
      continue;
    }
    if (i + 1 >= argc) return Usage(fmt::format("missing value for {}", flag));
    const std::string_view value = argv[++i];
    if (flag == "--bus-day") {
      Result<Time> day = ParseTimestamp(value);
      if (!day) return Usage(day.error().message());
      options.business_day = *day;
      have_day = true;
    } else if (flag == "--ic-id") {
      int64_t id = 0;
      if (!ParseNumber(value, id)) return Usage(fmt::format("invalid icId {}", value));
      size_t index = 0;
      while (index < std::size(kIcIds) && kIcIds[index] != id) ++index;
      if (index == std::size(kIcIds)) return Usage(fmt::format("unknown icId {}", id));
      options.interconnector = index;
      have_ic = true;
    } else if (flag == "--slots") {
      if (!ParseNumber(value, options.slots) || options.slots < 0) {
        return Usage(fmt::format("invalid slot count {}", value));
      }
    } else if (flag == "--seed") {
      if (!ParseNumber(value, options.seed)) return Usage(fmt::format("invalid seed {}", value));
    } else {
      return Usage(fmt::format("unknown flag {}", flag));
    }
  }
  if (!have_day || !have_ic) return Usage("--bus-day and --ic-id are required");

  const std::string body = sample_nominations::GenerateResponse(options).body;
  if (std::fwrite(body.data(), 1, body.size(), stdout) != body.size() || std::fflush(stdout) != 0) return 1;
  return 0;
}
