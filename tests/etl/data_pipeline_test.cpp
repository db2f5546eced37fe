// DataPipeline runs against the real parts: the RNP simulator over TLS, a
// message server with its queue in a private home directory, and the
// PostgreSQL server of the test command.
#include "etl/pipelines/data_pipeline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "etl/transformation/nomination_json.h"
#include "etl/loading/nomination_store.h"
#include "etl/pipelines/pipeline_catalogue.h"
#include "etl/record/rnp_time.h"
#include "queue/test_support.h"
#include "server/message_server.h"
#include "sample_nominations/sample_nominations.h"
#include "support/rnp_simulator.h"
#include "support/scoped_time_zone.h"
#include "support/test_database.h"

namespace zentiq {
namespace {

using testing::ScopedTimeZone;
using testing::Simulator;
using testing::TempHome;
using testing::TestCertificates;
using testing::TestDatabase;

constexpr int kSlots = 4;  // rows per day: slots x 2 directions x 3 types
constexpr const char* kSubscriber = "pipeline-test";

// 15 June 2021, noon UTC: offsets -2..1 name the 12th to the 15th.
Time TestNow() { return Time::Date(2021, 6, 15, 12, 0, 0, 0, Zone::Utc()); }

// The batch the pipeline must publish for `bus_day` of the IFA pipeline.
std::string ExpectedBatch(std::string_view bus_day) {
  // The batch is generated here instead of being stored as text, so interconnector and slots must
  // match what the simulator answers with. A test that starts the simulator with another slot
  // count cannot use this helper.
  sample_nominations::Options options;
  options.interconnector = 0;
  options.business_day = ParseTimestamp(bus_day).value();
  options.slots = kSlots;
  return WriteNominationsJson(sample_nominations::GenerateResponse(options).nominations).value();
}

// Gives an empty string for a file that does not exist, so RequestedDays() is an empty list when
// nothing was recorded.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The local queue, served by a message server in a thread of its own until
// the end of the test, as the daemon serves it.
class ServingServer {
 public:
  // The thread starts in the constructor body, when queue and server are both built. It keeps
  // `this`, so the object must stay at one address while it runs.
  ServingServer()
      : queue(std::move(*NewQueue(Context::Background(), "Zentiq",
                                  std::make_shared<const std::vector<std::string>>(GetMessageTypes())))) {
    thread_ = std::thread([this] { (void)server.Start(0, *queue, kMillisecond); });
  }
  // Shutdown has to come first so that Start returns and join can end; destroying a thread that
  // was not joined would terminate the program. A test may have called Shutdown already, so it
  // must bear a second call.
  ~ServingServer() {
    server.Shutdown();
    thread_.join();
  }

  std::unique_ptr<Queue> queue;
  MessageServer server;

 private:
  std::thread thread_;
};

// Gives each test its own home directory, simulator, database and message server, while the
// certificates are made once and shared by the suite. A test sets up what it needs, takes a
// pipeline from Ifa(), runs it, and then compares three traces: the requests, the published
// batches and the stored rows.
class DataPipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new TestCertificates();
    ASSERT_TRUE(certificates_->ok());
  }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }

  void SetUp() override {
    // Checked again for each test, so that missing certificates end it here and are not
    // dereferenced in StartSimulator.
    ASSERT_TRUE(certificates_ != nullptr && certificates_->ok());
    record_ = home_.path() / "requests.jsonl";
    fail_days_ = home_.path() / "fail_days";
    // Needs record_ and fail_days_, which are passed on the simulator's command line, so both
    // paths are set first.
    StartSimulator(kSlots);
    db_ = database_.Open();
    ASSERT_NE(db_, nullptr);
    ASSERT_TRUE(CreateAllRawTables(*db_).has_value());
    server_ = std::make_unique<ServingServer>();
    ASSERT_TRUE(server_->server.WaitUntilServing());
    const std::vector<std::string> all;
    // Subscribes once the server thread is serving and before any pipeline runs, so the subscriber
    // is in place for each batch of the test. The type list is empty, and the tests rely on
    // batches reaching the subscriber all the same.
    ASSERT_TRUE(server_->queue->Subscribe(kSubscriber, all).has_value());
  }

  // May be called again within a test to replace the simulator from SetUp. Call it before Ifa(),
  // which copies the origin of the simulator that runs at that moment.
  void StartSimulator(int slots) {
    simulator_ = std::make_unique<Simulator>(
        certificates_->dir(), "server",
        std::vector<std::string>{"--slots", std::to_string(slots), "--record", record_.string(), "--fail-days",
                                 fail_days_.string()});
    ASSERT_TRUE(simulator_->running());
  }

  // The IFA pipeline over the given window, pointed at the simulator.
  DataPipeline Ifa(uint64_t days_in_past, uint64_t days_in_future) {
    // Starts from the catalogue's own pipeline, so its settings are tested too. The origin, the CA
    // file and the clock are replaced; the fixed clock keeps the expected days independent of the
    // date of the test run.
    DataPipeline d = GetPipelines(db_, *server_->queue, days_in_past, days_in_future).at("ifa_nominations");
    d.Rnp.origin = simulator_->origin();
    d.Rnp.ca_file = certificates_->ca_file();
    d.now = TestNow;
    return d;
  }

  // The busDay of every request the simulator received, in order.
  std::vector<std::string> RequestedDays() const {
    // Kept in a named string because the regex iterators point into it for the whole loop.
    const std::string log = ReadFile(record_);
    // The request body is itself a string inside a JSON line, so its quotes are recorded with a
    // backslash: busDay\":\"2021-06-14T22:00:00.000Z\". The group therefore ends at the next
    // backslash, not at a quote.
    static const std::regex bus_day(R"re(busDay\\":\\"([^\\]*)\\")re");
    std::vector<std::string> days;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), bus_day); it != std::sregex_iterator(); ++it) {
      days.push_back((*it)[1]);
    }
    return days;
  }

  std::vector<std::string> Published() { return testing::Drain(*server_->queue, kSubscriber); }

  // "<business day>=<rows>" per stored day, in day order.
  std::string StoredDays() const {
    // string_agg over no rows gives NULL, which coalesce turns into the empty string that tests
    // expect of an empty table. One full day reads 2021-06-14T22:00:00.000Z=24, from 4 slots x 2
    // directions x 3 types.
    return database_.QueryValue(
        "SELECT coalesce(string_agg(business_day || '=' || n, ',' ORDER BY business_day), '') "
        "FROM (SELECT business_day, count(*) AS n FROM nomination GROUP BY business_day) AS days");
  }

  static inline TestCertificates* certificates_ = nullptr;
  // Makes the local date equal the UTC date, so TestNow() falls on 15 June whatever zone the
  // machine uses.
  ScopedTimeZone zone_{"UTC0"};
  // Members are destroyed from the last to the first: the message server stops before the database
  // goes, and the home directory outlives the server and the simulator that use files in it.
  TempHome home_;
  std::filesystem::path record_;
  std::filesystem::path fail_days_;
  std::unique_ptr<Simulator> simulator_;
  TestDatabase database_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<ServingServer> server_;
};

TEST_F(DataPipelineTest, RunRequestsPublishesAndStoresEveryDayOfTheWindowInOrder) {
  // Three days back, today and one day ahead make five offsets, -3 to 1. A day is named by the
  // date before it, so offset -3 from 15 June is 12 June, named as the 11th.
  const std::vector<std::string> days = {"2021-06-11T22:00:00.000Z", "2021-06-12T22:00:00.000Z",
                                         "2021-06-13T22:00:00.000Z", "2021-06-14T22:00:00.000Z",
                                         "2021-06-15T22:00:00.000Z"};
  ::testing::internal::CaptureStdout();
  const Status ran = Ifa(3, 1).Run(Context::Background());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();

  EXPECT_EQ(RequestedDays(), days);
  std::vector<std::string> batches;
  for (const std::string& day : days) batches.push_back(ExpectedBatch(day));
  EXPECT_EQ(Published(), batches);
  std::string stored;
  // Builds the text of StoredDays(): the days are listed in ascending order above, which matches
  // the ORDER BY of the query.
  for (const std::string& day : days) stored += (stored.empty() ? "" : ",") + day + "=" + std::to_string(kSlots * 6);
  EXPECT_EQ(StoredDays(), stored);
  std::string lines;
  // The line is printed once per saved day, not once per run.
  for (size_t i = 0; i < days.size(); ++i) lines += "ifa_nominations successfully saved\n";
  EXPECT_EQ(out, lines);
}

// The local queue as the pipeline sees it, noting the id of every batch
// published through it.
class IdNotingQueue final : public MessageQueue {
 public:
  // Keeps a reference, so the wrapped queue must outlive this object.
  explicit IdNotingQueue(MessageQueue& queue) : queue_(queue) {}
  std::vector<std::string> ids;

  Status Open() override { return queue_.Open(); }
  Status Close() override { return queue_.Close(); }
  bool is_open() const override { return queue_.is_open(); }
  Status Publish(std::string_view type, std::string_view data, std::string_view messageId) override {
    // Noted before the call is passed on, so the id of a batch that the queue refuses is recorded
    // as well.
    ids.emplace_back(messageId);
    return queue_.Publish(type, data, messageId);
  }
  Status Subscribe(std::string_view id, std::span<const std::string> types) override {
    return queue_.Subscribe(id, types);
  }
  Result<std::optional<MessageLease>> Lease(std::string_view id) override { return queue_.Lease(id); }
  Status ConfirmAll(std::span<const MessageLease> leases) override { return queue_.ConfirmAll(leases); }
  void Release(const MessageLease& lease) override { queue_.Release(lease); }
  WatchId Watch(std::string_view id, std::function<void(WatchId)> on_key) override {
    return queue_.Watch(id, std::move(on_key));
  }
  void Unwatch(WatchId id) override { queue_.Unwatch(id); }
  uint64_t WaitingKeys() const override { return queue_.WaitingKeys(); }

 private:
  MessageQueue& queue_;
};

TEST_F(DataPipelineTest, ARunAcrossMidnightNamesOneDayInItsRequestAndItsMessageId) {
  // The firing reads 23:59:59.9; every later reading of the clock is past
  // midnight, on the next day.
  DataPipeline ifa = Ifa(0, 0);
  // Held by a shared pointer so that copies of the lambda, made when the clock is stored or the
  // pipeline is copied, go on with one count instead of each starting at the first reading.
  auto readings = std::make_shared<int>(0);
  ifa.now = [readings] {
    return (*readings)++ == 0 ? Time::Date(2021, 6, 15, 23, 59, 59, 900'000'000, Zone::Utc())
                              : Time::Date(2021, 6, 16, 0, 0, 0, 100'000'000, Zone::Utc());
  };
  IdNotingQueue noting(*server_->queue);
  // The pipeline takes a plain pointer, so the wrapper has to live until the run is over.
  ifa.Queue = &noting;
  ::testing::internal::CaptureStdout();
  const Status ran = ifa.Run(Context::Background());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();

  // The first reading, on the 15th, names the 14th. A request built from a later reading, on the
  // 16th, would name the 15th.
  EXPECT_EQ(RequestedDays(), std::vector<std::string>{"2021-06-14T22:00:00.000Z"});
  // The message id ends in whole Unix seconds, so the 0.9 s of the firing is dropped here.
  const int64_t firing = Time::Date(2021, 6, 15, 23, 59, 59, 0, Zone::Utc()).Unix();
  EXPECT_EQ(noting.ids, std::vector<std::string>{"ifa_nominations 2021-06-14T22:00:00.000Z " + std::to_string(firing)});
}

TEST_F(DataPipelineTest, AnEmptyWindowSideStillRequestsToday) {
  ::testing::internal::CaptureStdout();
  const Status ran = Ifa(0, 0).Run(Context::Background());
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(RequestedDays(), std::vector<std::string>{"2021-06-14T22:00:00.000Z"});
}

TEST_F(DataPipelineTest, AFailingDayEndsTheRunAndKeepsTheDaysBeforeIt) {
  // The simulator is already running, so it must look at this file after its start. The temporary
  // stream closes at the end of the statement, which puts the line on disk before the run begins.
  std::ofstream(fail_days_) << "2021-06-13T22:00:00.000Z\n";  // offset -1
  ::testing::internal::CaptureStdout();
  const Status ran = Ifa(2, 1).Run(Context::Background());
  const std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "the request to /Nominations/GetCrossBorderOverviewValues failed with 500");
  // The window covers the 12th to the 15th. The failing 13th is requested, but the 14th and the
  // 15th are not.
  EXPECT_EQ(RequestedDays(), (std::vector<std::string>{"2021-06-12T22:00:00.000Z", "2021-06-13T22:00:00.000Z"}));
  EXPECT_EQ(Published(), std::vector<std::string>{ExpectedBatch("2021-06-12T22:00:00.000Z")});
  EXPECT_EQ(StoredDays(), "2021-06-12T22:00:00.000Z=" + std::to_string(kSlots * 6));
  EXPECT_EQ(out, "ifa_nominations successfully saved\n");
}

TEST_F(DataPipelineTest, AnAnswerWithoutNominationsIsPublishedAsAnEmptyArray) {
  StartSimulator(0);
  ::testing::internal::CaptureStdout();
  const Status ran = Ifa(0, 0).Run(Context::Background());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(Published(), std::vector<std::string>{"[]"});
  // A day without nominations still counts as saved and prints its line, although no row is
  // stored.
  EXPECT_EQ(StoredDays(), "");
  EXPECT_EQ(out, "ifa_nominations successfully saved\n");
}

TEST_F(DataPipelineTest, ABatchTheQueueRefusesIsNotStored) {
  DataPipeline ifa = Ifa(0, 0);
  server_->server.Shutdown();  // closes the queue
  const Status ran = ifa.Run(Context::Background());
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "queue was not opened yet");
  // Shows the order of the steps: publishing comes before storing, so a refused batch leaves no
  // rows.
  EXPECT_EQ(StoredDays(), "");

  // A missing queue must give the same error as a closed one, not a crash.
  ifa.Queue = nullptr;
  const Status without_queue = ifa.Run(Context::Background());
  ASSERT_FALSE(without_queue.has_value());
  EXPECT_EQ(without_queue.error().message(), "queue was not opened yet");
}

TEST_F(DataPipelineTest, ACheckBeforePublishThatFailsEndsTheRunBeforeThatDay) {
  DataPipeline ifa = Ifa(1, 1);
  int asked = 0;
  ifa.BeforePublish = [&asked]() -> Status {
    // Passes on the first call and fails on the second. Of the window's days, the 13th, 14th and
    // 15th, the first is therefore published and stored, the second is stopped, and the third is
    // never asked about.
    return ++asked < 2 ? Status() : Fail("this daemon lost the pipeline lock: gone");
  };
  ::testing::internal::CaptureStdout();
  const Status ran = ifa.Run(Context::Background());
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "this daemon lost the pipeline lock: gone");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Published(), std::vector<std::string>{ExpectedBatch("2021-06-13T22:00:00.000Z")});
  EXPECT_EQ(StoredDays(), "2021-06-13T22:00:00.000Z=" + std::to_string(kSlots * 6));
}

TEST_F(DataPipelineTest, ABatchTheStoreRefusesStaysPublished) {
  // Publishing still works and storing fails. The batch is not taken back, so a subscriber can
  // receive a day that has no rows in the table.
  database_.Exec("DROP TABLE nomination");
  const Status ran = Ifa(0, 0).Run(Context::Background());
  ASSERT_FALSE(ran.has_value());
  EXPECT_NE(ran.error().message().find("nomination"), std::string::npos) << ran.error().message();
  EXPECT_EQ(Published(), std::vector<std::string>{ExpectedBatch("2021-06-14T22:00:00.000Z")});
}

TEST_F(DataPipelineTest, ADayOutsideTheYears1To9999FailsBeforeAnyRequest) {
  DataPipeline ifa = Ifa(1, 0);
  ifa.now = [] { return Time::Date(1, 1, 1, 12, 0, 0, 0, Zone::Utc()); };
  const Status ran = ifa.Run(Context::Background());
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "the business day -1 days from 0001-01-01 is outside the years 1 to 9999");
  EXPECT_TRUE(RequestedDays().empty());

  // 2^63 is one more than the largest int64_t. The clock still reads the year 1, so getting the
  // window's error and not the one above shows that the window is checked before any day is worked
  // out.
  ifa.DaysInPast = uint64_t{1} << 63;  // -DaysInPast would wrap
  const Status wrapped = ifa.Run(Context::Background());
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().message(),
            "days in past 9223372036854775808 and days in future 0 must each be at most 9223372036854775807");
}

}  // namespace
}  // namespace zentiq
