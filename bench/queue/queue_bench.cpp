// Speed of the persistent subscription queue:
// - Enqueue with 1, 100 and 10,000 subscribers of the type, beside a bare
//   RocksDB baseline that writes the same records (the body into one
//   database, one write batch of the subscriber-queue records into another);
// - Dequeue from one subscriber's deep queue, with the receiver inline and
//   on a thread of its own;
// - 10,000 idle polls (one Dequeue per empty subscriber queue);
// - Vacuum of 100,000 expired bodies.
// All data lives in a temporary folder that stands in for $HOME.
//
//   build/release/bench/queue/queue_bench
#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/time.h"
#include "queue/local/queue.h"

namespace zentiq {
namespace {

// OpenBenchQueue registers this as the queue's single type, and the benchmarks subscribe and
// enqueue with it.
const std::string kType = "ifa_nominations";
constexpr size_t kBodyBytes = 10 * 1024;  // about one day of one interconnector

// Returns exactly `bytes` characters by filling with 8-character objects, cutting to bytes - 1 and
// closing the bracket. The cut can fall inside an object: Body(12) keeps one whole object and two
// characters of the next, so the result need not be valid JSON. `bytes` must be at least 1, as 0
// would wrap around in the subtraction.
std::string Body(size_t bytes) {
  std::string body = "[";
  while (body.size() + 1 < bytes) body += "{\"a\":1},";
  body.resize(bytes - 1);
  return body + "]";
}

// Padding to five digits gives the ids 0 to 9,999 the same length of 16 characters, so key sizes
// do not vary between subscribers.
std::string SubscriberId(int i) { return fmt::format("subscriber-{:05}", i); }

void Check(const Status& status, const char* what) {
  if (!status) {
    fmt::print(stderr, "{}: {}\n", what, status.error().message());
    std::abort();
  }
}

// A clock the benchmark sets by hand.
class SetClock final : public Clock {
 public:
  explicit SetClock(Time now) : now_(now) {}
  Time Now() override {
    // The lock lets the benchmark move the time while another thread reads it.
    std::lock_guard lock(mutex_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }
  // Ignores the deadline and returns only once a stop is requested, so moving the time with Set
  // wakes no sleeper.
  bool SleepUntil(const std::optional<Time>&, StopRendezvous& stop) override {
    stop.Wait();
    return true;
  }
  Duration MonotonicNow() override { return Duration::zero(); }
  bool SleepUntilMonotonic(const std::optional<Duration>&, StopRendezvous& stop) override {
    stop.Wait();  // the cleanup task never ticks here
    return true;
  }

 private:
  std::mutex mutex_;
  Time now_;
};

// Without a clock the queue keeps its default one. A clock passed in must outlive the queue, so
// callers declare it first.
std::unique_ptr<Queue> OpenBenchQueue(const std::string& name, Clock* clock = nullptr) {
  auto types = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{kType});
  Result<std::unique_ptr<Queue>> queue =
      clock ? NewQueue(Context::Background(), name, types, ClockQueueOption(*clock))
            : NewQueue(Context::Background(), name, types);
  if (!queue) std::abort();  // NewQueue never fails
  // The library may call a benchmark function several times with growing iteration counts, each
  // time under the same queue name, so every call has to start from empty data. Clear comes before
  // Open here and after Close in CloseAndClear.
  Check((*queue)->Clear(), "clear");
  Check((*queue)->Open(), "open");
  return std::move(*queue);
}

void CloseAndClear(Queue& queue) {
  Check(queue.Close(), "close");
  Check(queue.Clear(), "clear");
}

// A receiver that takes each message as soon as it waits.
class InlineReceiver {
 public:
  InlineReceiver() {
    // The callback captures `this`, so the receiver must stay at one address while its handoff is
    // in use.
    handoff_.SetReadyCallback([this] { benchmark::DoNotOptimize(handoff_.TryReceive()); });
  }
  MessageHandoff& handoff() { return handoff_; }

 private:
  MessageHandoff handoff_;
};

// --- Enqueue against the bare RocksDB writes ------------------------------

void BM_Enqueue(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  std::unique_ptr<Queue> queue = OpenBenchQueue(fmt::format("BenchEnqueue{}", subscribers));
  const std::vector<std::string> types = {kType};
  // Subscribing happens before the loop over `state`, which is where timing begins.
  for (int i = 0; i < subscribers; ++i) Check(queue->Subscribe(SubscriberId(i), types), "subscribe");
  const std::string body = Body(kBodyBytes);
  for (auto _ : state) Check(queue->Enqueue(kType, body), "enqueue");
  // One item is one message, however many subscribers it fans out to.
  state.SetItemsProcessed(state.iterations());
  CloseAndClear(*queue);
}

std::unique_ptr<rocksdb::DB> OpenRaw(const std::filesystem::path& path) {
  // create_if_missing would also open an existing database, so old files are removed first.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* db = nullptr;
  if (!rocksdb::DB::Open(options, path.string(), &db).ok()) std::abort();
  return std::unique_ptr<rocksdb::DB>(db);
}

// Layout: 4-byte length, id, 8-byte sequence, numbers in big-endian order. RocksDB compares keys
// bytewise by default, so one subscriber's records lie together in sequence order, and the length
// keeps ids that are prefixes of each other apart. A 16-character id gives 4 + 16 + 8 = 28 bytes.
std::string RecordKey(std::string_view id, uint64_t sequence) {
  std::string key;
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<char>((id.size() >> shift) & 0xFF));
  key.append(id);
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>((sequence >> shift) & 0xFF));
  return key;
}

// The same records as Enqueue writes: the body under its message key, then
// one batch with the key appended to every subscriber queue.
void BM_BareRocksDbWrites(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  // main points HOME at the temporary folder before any benchmark runs.
  const std::filesystem::path home = std::getenv("HOME");
  const std::filesystem::path folder = home / fmt::format("BenchBare{}", subscribers);
  std::unique_ptr<rocksdb::DB> messages = OpenRaw(folder / "msg.db");
  std::unique_ptr<rocksdb::DB> queues = OpenRaw(folder / "subs.db");
  std::vector<std::string> ids;
  for (int i = 0; i < subscribers; ++i) ids.push_back(SubscriberId(i));
  const std::string body = Body(kBodyBytes);
  // Counting up from the middle of the unsigned range makes each new record sort after the
  // subscriber's earlier ones.
  uint64_t sequence = uint64_t{1} << 63;
  for (auto _ : state) {
    const std::string key = fmt::format("{} {}", Time::Now().UnixNano(), kType);
    // Default write options go through the write-ahead log without forcing a disk sync on each
    // write.
    if (!messages->Put(rocksdb::WriteOptions(), key, body).ok()) std::abort();
    rocksdb::WriteBatch batch;
    for (const std::string& id : ids) batch.Put(RecordKey(id, sequence), key);
    if (!queues->Write(rocksdb::WriteOptions(), &batch).ok()) std::abort();
    ++sequence;
  }
  state.SetItemsProcessed(state.iterations());
  // Both databases must be closed before their files are deleted.
  messages.reset();
  queues.reset();
  std::filesystem::remove_all(folder);
}

// --- Dequeue --------------------------------------------------------------

constexpr int kDeepQueue = 200'000;
// Must stay below kDeepQueue: 200,000 messages less 100,000 timed dequeues leave 100,000, so the
// loop never reaches an empty queue.
constexpr int kDequeues = 100'000;

std::unique_ptr<Queue> DeepQueue(const std::string& name) {
  std::unique_ptr<Queue> queue = OpenBenchQueue(name);
  Check(queue->Subscribe("reader", std::vector<std::string>{kType}), "subscribe");
  const std::string body = Body(512);
  // This fill runs before the caller's timed loop and stores about 102 MB of bodies.
  for (int i = 0; i < kDeepQueue; ++i) Check(queue->Enqueue(kType, body), "enqueue");
  return queue;
}

void BM_DequeueDeepQueueInlineReceiver(benchmark::State& state) {
  std::unique_ptr<Queue> queue = DeepQueue("BenchDequeueInline");
  InlineReceiver receiver;
  for (auto _ : state) Check(queue->Dequeue("reader", receiver.handoff()), "dequeue");
  state.SetItemsProcessed(state.iterations());
  CloseAndClear(*queue);
}

void BM_DequeueDeepQueueReceiverThread(benchmark::State& state) {
  std::unique_ptr<Queue> queue = DeepQueue("BenchDequeueThread");
  Context done = Context::WithCancel(Context::Background());
  // The handoff is tied to `done`, which is how the receiver's loop gets to end.
  MessageHandoff handoff(done);
  std::thread receiver([&] {
    while (handoff.Receive()) {
    }
  });
  for (auto _ : state) Check(queue->Dequeue("reader", handoff), "dequeue");
  state.SetItemsProcessed(state.iterations());
  // Cancel has to precede join; otherwise the thread would keep waiting in Receive for another
  // message and join would not return.
  done.Cancel();
  receiver.join();
  CloseAndClear(*queue);
}

// --- Idle polls -----------------------------------------------------------

constexpr int kIdleSubscribers = 10'000;

// Each iteration polls 10,000 subscribers whose queues are empty (each had
// one message, already taken).
void BM_TenThousandIdlePolls(benchmark::State& state) {
  std::unique_ptr<Queue> queue = OpenBenchQueue("BenchIdle");
  std::vector<std::string> ids;
  for (int i = 0; i < kIdleSubscribers; ++i) {
    ids.push_back(SubscriberId(i));
    Check(queue->Subscribe(ids.back(), std::vector<std::string>{kType}), "subscribe");
  }
  Check(queue->Enqueue(kType, "x"), "enqueue");
  InlineReceiver receiver;
  // Takes the single message from every subscriber, so the timed polls find nothing.
  for (const std::string& id : ids) Check(queue->Dequeue(id, receiver.handoff()), "dequeue");
  for (auto _ : state) {
    for (const std::string& id : ids) {
      // The status is not passed to Check; the poll is timed whatever it returns.
      Status polled = queue->Dequeue(id, receiver.handoff());
      benchmark::DoNotOptimize(polled);
    }
  }
  // Counts polls, not rounds: 5 iterations are 50,000 items, while the time column shows a whole
  // round.
  state.SetItemsProcessed(state.iterations() * kIdleSubscribers);
  CloseAndClear(*queue);
}

// --- Vacuum ---------------------------------------------------------------

constexpr int kExpiredBodies = 100'000;

void BM_VacuumHundredThousandExpiredBodies(benchmark::State& state) {
  const Time start = Time::Date(2024, 6, 1, 12, 0, 0, 0, Zone::Utc());
  SetClock clock(start);
  std::unique_ptr<Queue> queue = OpenBenchQueue("BenchVacuum", &clock);
  const std::string body = Body(1024);
  Time t = start;
  for (auto _ : state) {
    // The refill is excluded from the timing. Nobody subscribes, so the messages have no
    // subscriber queues to go to.
    state.PauseTiming();
    for (int i = 0; i < kExpiredBodies; ++i) {
      // One microsecond per message gives each body its own time; `t` carries on across
      // iterations, so times do not repeat between refills either.
      t = t.Add(kMicrosecond);
      clock.Set(t);
      Check(queue->Enqueue(kType, body), "enqueue");
    }
    // Puts the newest body at exactly the time to live and the first of this round 99,999
    // microseconds beyond it.
    clock.Set(t.Add(static_cast<int64_t>(queue->time_to_live_in_seconds()) * kSecond));
    state.ResumeTiming();
    Check(queue->Vacuum(), "vacuum");
  }
  state.SetItemsProcessed(state.iterations() * kExpiredBodies);
  CloseAndClear(*queue);
}

// Each queue benchmark is registered next to its baseline with the same subscriber count, so the
// two lines appear together in the table.
BENCHMARK(BM_Enqueue)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRocksDbWrites)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Enqueue)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRocksDbWrites)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Enqueue)->Arg(10'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRocksDbWrites)->Arg(10'000)->Unit(benchmark::kMicrosecond);
// A fixed iteration count keeps the library from choosing one that would outrun the prepared
// queue.
BENCHMARK(BM_DequeueDeepQueueInlineReceiver)->Iterations(kDequeues)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DequeueDeepQueueReceiverThread)->Iterations(kDequeues)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TenThousandIdlePolls)->Unit(benchmark::kMicrosecond);
// The library sizes runs by measured time, which leaves out the paused refills, so the count is
// fixed at three to bound the total duration.
BENCHMARK(BM_VacuumHundredThousandExpiredBodies)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zentiq

int main(int argc, char** argv) {
  // Everything the queue writes goes below a temporary stand-in for $HOME.
  std::string pattern = (std::filesystem::temp_directory_path() / "zentiq-queue-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` afterwards holds the real folder
  // name.
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  setenv("HOME", pattern.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(pattern);
  return 0;
}
