// One firing of the four pipelines over a three-day window (yesterday to
// tomorrow), end to end against the RNP simulator, a message server with
// its queue and PostgreSQL, and the share of each step of a day: request
// (extract), flatten (transform), publish (encode and Enqueue) and upsert
// (Create).
//
// Run by bench/daemon/daemon_bench.py, which starts the simulator and the
// database server and passes:
//   pipeline_bench ORIGIN CA_FILE REPETITIONS
// with the database in ZENTIQ_TEST_PG* and ZENTIQ_BENCH_DBNAME, and HOME
// pointing at a scratch folder for the queue.
//
// The firing runs the four pipelines at once, each in a thread of its own,
// as the cron runner starts them. The steps are then timed one by one, the
// four pipelines one after another, with the same calls that Run makes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/config.h"
#include "bench_support.h"
#include "etl/transformation/nomination_json.h"
#include "etl/loading/nomination_store.h"
#include "etl/pipelines/pipeline_catalogue.h"
#include "queue/local/queue.h"
#include "server/message_server.h"

namespace zentiq {
namespace {

using bench::Check;
using bench::Median;

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct StepTimes {
  double request = 0, flatten = 0, publish = 0, upsert = 0;
  double Total() const { return request + flatten + publish + upsert; }
};

// Every day of every pipeline, step by step, as Run does them.
StepTimes TimeSteps(const std::vector<DataPipeline>& pipelines) {
  StepTimes times;
  const Context ctx = Context::Background();
  for (const DataPipeline& d : pipelines) {
    for (int64_t offset = -static_cast<int64_t>(d.DaysInPast); offset <= static_cast<int64_t>(d.DaysInFuture);
         ++offset) {
      auto t0 = Clock::now();
      std::string body = Check(d.extract(offset), "extract");
      auto t1 = Clock::now();
      std::vector<Nomination> records = Check(d.transform(ctx, body), "transform");
      auto t2 = Clock::now();
      std::string batch = Check(WriteNominationsJson(records), "encode");
      Check(d.Queue->Publish(d.Name, batch, {}), "publish");
      auto t3 = Clock::now();
      Check(d.Model->Create(batch, *d.Db), "upsert");
      auto t4 = Clock::now();
      times.request += Milliseconds(t1 - t0);
      times.flatten += Milliseconds(t2 - t1);
      times.publish += Milliseconds(t3 - t2);
      times.upsert += Milliseconds(t4 - t3);
    }
  }
  return times;
}

int Main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pipeline_bench ORIGIN CA_FILE REPETITIONS\n");
    return 2;
  }
  Config config = bench::TestServerConfig(bench::Env("ZENTIQ_BENCH_DBNAME"));
  const int repetitions = std::max(1, std::atoi(argv[3]));

  auto db = Check(ConnectToDb(config, {.max_connections = 10, .log_fd = 2}), "connect");
  Check(CreateAllRawTables(*db), "create tables");

  const MessageTypeList types = std::make_shared<const std::vector<std::string>>(GetMessageTypes());
  std::unique_ptr<Queue> queue = Check(NewQueue(Context::Background(), "ZentiqBench", types), "queue");
  MessageServer server;
  std::thread serving([&] { (void)server.Start(0, *queue, kMillisecond); });
  if (!server.WaitUntilServing()) {
    std::fprintf(stderr, "the message server did not start\n");
    return 1;
  }
  // One subscriber per type, so that every publish also fans out.
  for (const std::string& type : GetMessageTypes()) {
    const std::vector<std::string> one{type};
    Check(queue->Subscribe("bench-" + type, one), "subscribe");
  }

  std::vector<DataPipeline> pipelines;
  for (auto& [name, d] : GetPipelines(db, *queue, 1, 1)) {
    d.Rnp.origin = argv[1];
    d.Rnp.ca_file = argv[2];
    pipelines.push_back(d);
  }

  // Warm-up: the simulator generates and caches each day's answer, and the
  // rows exist afterwards, as in the hourly steady state.
  (void)TimeSteps(pipelines);

  std::vector<double> firings;
  std::vector<StepTimes> steps;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    std::vector<std::thread> runs;
    for (const DataPipeline& d : pipelines) {
      runs.emplace_back([&d] { Check(d.Run(Context::Background()), "run"); });
    }
    for (std::thread& t : runs) t.join();
    firings.push_back(Milliseconds(Clock::now() - start));
    steps.push_back(TimeSteps(pipelines));
  }

  const auto median_of = [&](double StepTimes::*field) {
    std::vector<double> v;
    for (const StepTimes& s : steps) v.push_back(s.*field);
    return Median(v);
  };
  StepTimes median{median_of(&StepTimes::request), median_of(&StepTimes::flatten), median_of(&StepTimes::publish),
                   median_of(&StepTimes::upsert)};
  const double total = median.Total();
  fmt::print(stderr, "firing of 4 pipelines x 3 days, concurrent: median {:.1f} ms over {} runs (min {:.1f}, max {:.1f})\n",
             Median(firings), repetitions, *std::min_element(firings.begin(), firings.end()),
             *std::max_element(firings.begin(), firings.end()));
  fmt::print(stderr, "steps of the 12 days one after another: {:.1f} ms\n", total);
  for (auto [name, value] : {std::pair{"request", median.request}, std::pair{"flatten", median.flatten},
                             std::pair{"publish", median.publish}, std::pair{"upsert", median.upsert}}) {
    fmt::print(stderr, "  {:<8} {:8.1f} ms  {:5.1f} %\n", name, value, 100.0 * value / total);
  }
  server.Shutdown();
  serving.join();
  return 0;
}

}  // namespace
}  // namespace zentiq

int main(int argc, char** argv) { return zentiq::Main(argc, argv); }
