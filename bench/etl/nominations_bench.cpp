// Throughput of the nomination records' hot paths on a generated RNP response
// of about 1 MB, each next to simdjson's bare parse (DOM, reused parser,
// pre-padded input) of the same bytes measured in the same run:
//   Flatten               response bytes -> records
//   WriteNominationsJson  records -> JSON array (MB/s of the array written)
//   ReadNominationsJson   JSON array -> records (what the store does)
// After the usual table a summary gives MB/s (10^6 bytes, wall-clock time)
// and how many times longer each step takes than the bare parse of the same
// bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "core/context.h"
#include "etl/transformation/nomination_json.h"
#include "etl/transformation/nominations_response.h"
#include "sample_nominations/sample_nominations.h"

namespace zentiq {
namespace {

constexpr size_t kResponseBytes = 1'000'000;

const std::string& Response() {
  static const std::string body = sample_nominations::GenerateResponseOfSize(kResponseBytes).body;
  return body;
}

const std::vector<Nomination>& Records() {
  static const std::vector<Nomination> records =
      NominationsResponseRecord().Flatten(Context::Background(), Response()).value();
  return records;
}

const std::string& Array() {
  static const std::string json = WriteNominationsJson(Records()).value();
  return json;
}

void BareParse(benchmark::State& state, const std::string& json) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(json);
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

void BM_BareParseResponse(benchmark::State& state) { BareParse(state, Response()); }
void BM_BareParseArray(benchmark::State& state) { BareParse(state, Array()); }

void BM_Flatten(benchmark::State& state) {
  const NominationsResponseRecord shape;
  const std::string& body = Response();
  for (auto _ : state) {
    Result<std::vector<Nomination>> records = shape.Flatten(Context::Background(), body);
    if (!records) state.SkipWithError(records.error().message().c_str());
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["records"] = static_cast<double>(Records().size());
}

void BM_WriteNominationsJson(benchmark::State& state) {
  const std::vector<Nomination>& records = Records();
  for (auto _ : state) {
    Result<std::string> json = WriteNominationsJson(records);
    if (!json) state.SkipWithError(json.error().message().c_str());
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Array().size()));
}

void BM_ReadNominationsJson(benchmark::State& state) {
  const std::string& json = Array();
  for (auto _ : state) {
    Result<std::vector<Nomination>> records = ReadNominationsJson(json);
    if (!records) state.SkipWithError(records.error().message().c_str());
    benchmark::DoNotOptimize(records);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

// Wall-clock time: Flatten hands its rows to a worker thread.
BENCHMARK(BM_BareParseResponse)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Flatten)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareParseArray)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WriteNominationsJson)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadNominationsJson)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps bytes per second of every run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end() && run.run_type == Run::RT_Iteration) {
        rates_[run.run_name.function_name].push_back(found->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintSummary() const {
    std::printf("\nresponse %zu bytes, %zu records, JSON array %zu bytes\n", Response().size(), Records().size(),
                Array().size());
    struct Line {
      const char* step;
      const char* baseline;
    };
    const Line lines[] = {{"BM_Flatten", "BM_BareParseResponse"},
                          {"BM_WriteNominationsJson", "BM_BareParseArray"},
                          {"BM_ReadNominationsJson", "BM_BareParseArray"}};
    std::printf("%-26s %10s %22s %12s\n", "step", "MB/s", "bare parse MB/s", "x bare");
    for (const Line& line : lines) {
      auto step = rates_.find(line.step);
      auto base = rates_.find(line.baseline);
      if (step == rates_.end() || base == rates_.end()) continue;
      const double step_rate = Median(step->second);
      const double base_rate = Median(base->second);
      std::printf("%-26s %10.1f %22.1f %12.2f\n", line.step + 3, step_rate / 1e6, base_rate / 1e6,
                  base_rate / step_rate);
    }
  }

 private:
  // With --benchmark_repetitions the summary uses the median of the runs.
  static double Median(std::vector<double> rates) {
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
  }

  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace
}  // namespace zentiq

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zentiq::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
