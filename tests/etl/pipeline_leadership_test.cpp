#include "etl/pipelines/pipeline_leadership.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include "core/metrics.h"
#include "support/captured_log.h"
#include "support/test_database.h"
#include "support/test_socket.h"

namespace zentiq {
namespace {

using testing::CapturedLog;
using testing::TestDatabase;

constexpr char kLeads[] = "this daemon runs the pipelines";
constexpr char kFollows[] = "pipelines run on another daemon";
constexpr char kLockError[] = "error: pipeline lock: ";

size_t Count(const std::string& text, std::string_view line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

// One daemon's view of the lock: its own Database handle, connection, log
// and gauge.
struct Daemon {
  explicit Daemon(const TestDatabase& db, PipelineLeadership::Options options = {})
      : leadership(db.Open(2), WithOutputs(options)) {}
  PipelineLeadership::Options WithOutputs(PipelineLeadership::Options options) {
    options.log_fd = log.fd();
    options.gauge = &gauge;
    return options;
  }

  CapturedLog log;
  metrics::Gauge gauge;
  PipelineLeadership leadership;
};

// The backends holding a session advisory lock on this test's database.
std::string LockHolders(const TestDatabase& db) {
  return db.QueryValue(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted"
      " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
}

TEST(PipelineLeadership, FourFiringsAtOnceOnTwoDaemonsMakeExactlyOneLeaderUntilItStops) {
  TestDatabase db;
  Daemon a(db), b(db);

  // Each daemon's four pipelines fire at the same moment.
  std::vector<std::future<bool>> a_answers, b_answers;
  for (int i = 0; i < 4; ++i) {
    a_answers.push_back(std::async(std::launch::async, [&a] { return a.leadership.TryLead(); }));
    b_answers.push_back(std::async(std::launch::async, [&b] { return b.leadership.TryLead(); }));
  }
  std::array<int, 2> yes{0, 0};
  for (auto& answer : a_answers) yes[0] += answer.get();
  for (auto& answer : b_answers) yes[1] += answer.get();
  ASSERT_TRUE((yes == std::array{4, 0}) || (yes == std::array{0, 4})) << yes[0] << " " << yes[1];
  Daemon& leader = yes[0] == 4 ? a : b;
  Daemon& other = yes[0] == 4 ? b : a;

  // Later firings keep the same leader, logging nothing new.
  for (int firing = 0; firing < 3; ++firing) {
    EXPECT_TRUE(leader.leadership.TryLead());
    EXPECT_FALSE(other.leadership.TryLead());
  }
  EXPECT_EQ(LockHolders(db), "1");
  EXPECT_EQ(leader.gauge.Value(), 1);
  EXPECT_EQ(other.gauge.Value(), 0);
  EXPECT_EQ(Count(leader.log.Text(), kLeads), 1) << leader.log.Text();
  EXPECT_EQ(Count(leader.log.Text(), kFollows), 0);
  EXPECT_EQ(Count(other.log.Text(), kFollows), 1) << other.log.Text();
  EXPECT_EQ(Count(other.log.Text(), kLeads), 0);

  // An orderly stop frees the lock at once: the other daemon leads from its
  // next firing, and the stopped one never again.
  leader.leadership.Release();
  EXPECT_EQ(leader.gauge.Value(), 0);
  EXPECT_TRUE(other.leadership.TryLead());
  EXPECT_FALSE(leader.leadership.TryLead());
  EXPECT_EQ(other.gauge.Value(), 1);
  EXPECT_EQ(Count(other.log.Text(), kLeads), 1) << other.log.Text();
  EXPECT_EQ(LockHolders(db), "1");
}

// The holder's backend is terminated between two firings (as a server
// restart or an administrator does): whichever daemon fires first then
// leads; the holder reconnects at once, so it keeps the lead when it fires
// first.
TEST(PipelineLeadership, ATerminatedHolderLeadsOnlyIfItAsksBeforeTheOther) {
  for (const bool holder_first : {true, false}) {
    SCOPED_TRACE(holder_first ? "holder fires first" : "other fires first");
    TestDatabase db;
    Daemon holder(db), other(db);
    ASSERT_TRUE(holder.leadership.TryLead());
    ASSERT_FALSE(other.leadership.TryLead());

    EXPECT_EQ(db.QueryValue("SELECT bool_and(pg_terminate_backend(pid, 10000)) FROM pg_locks"
                            " WHERE locktype = 'advisory' AND granted"
                            " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
              "t");
    EXPECT_EQ(LockHolders(db), "0");

    if (holder_first) {
      EXPECT_TRUE(holder.leadership.TryLead());
      EXPECT_FALSE(other.leadership.TryLead());
    } else {
      EXPECT_TRUE(other.leadership.TryLead());
      EXPECT_FALSE(holder.leadership.TryLead());
    }
    Daemon& leader = holder_first ? holder : other;
    Daemon& follower = holder_first ? other : holder;
    EXPECT_EQ(leader.gauge.Value(), 1);
    EXPECT_EQ(follower.gauge.Value(), 0);
    EXPECT_EQ(Count(leader.log.Text(), kLeads), 1) << leader.log.Text();
    EXPECT_EQ(Count(follower.log.Text(), kFollows), 1) << follower.log.Text();
    // A lost connection that the next one replaces is no outage.
    EXPECT_EQ(Count(holder.log.Text() + other.log.Text(), kLockError), 0);
    EXPECT_EQ(LockHolders(db), "1");
  }
}

// A run asks StillLeads() before each publish: a session ended from psql
// in the middle of the run stops it, even while nobody else holds the lock,
// and the other daemon may lead from then on; the next firing asks anew.
TEST(PipelineLeadership, ARunThatLostTheLockIsToldBeforeItsNextPublish) {
  TestDatabase db;
  Daemon holder(db), other(db);
  ASSERT_TRUE(holder.leadership.TryLead());
  ASSERT_TRUE(holder.leadership.StillLeads().has_value());
  ASSERT_FALSE(other.leadership.TryLead());

  EXPECT_EQ(db.QueryValue("SELECT bool_and(pg_terminate_backend(pid, 10000)) FROM pg_locks"
                          " WHERE locktype = 'advisory' AND granted"
                          " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"),
            "t");
  const Status lost = holder.leadership.StillLeads();
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().message().starts_with("this daemon lost the pipeline lock: ")) << lost.error().message();
  EXPECT_EQ(holder.gauge.Value(), 0);
  EXPECT_EQ(Count(holder.log.Text(), "error: pipeline lock lost: "), 1) << holder.log.Text();
  EXPECT_EQ(Count(holder.log.Text(), ": runs in progress stop before their next publish"), 1);
  // Later checks of the same run answer at once, without the database.
  const Status again = holder.leadership.StillLeads();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "this daemon no longer holds the pipeline lock");

  EXPECT_TRUE(other.leadership.TryLead());
  EXPECT_TRUE(other.leadership.StillLeads().has_value());
  EXPECT_FALSE(holder.leadership.TryLead());
  EXPECT_EQ(LockHolders(db), "1");
}

// A server that stops answering (here: a statement waits for a lock the
// test holds) costs the holder the lead within the deadline; its session is
// closed, so the lock is free for the other daemon.
TEST(PipelineLeadership, AHolderWhoseServerStopsAnsweringLetsTheOtherLead) {
  TestDatabase db;
  const PipelineLeadership::Options quick{.connect_timeout = 2 * kSecond, .statement_deadline = kSecond};
  Daemon holder(db, quick), other(db, quick);
  ASSERT_TRUE(holder.leadership.TryLead());

  std::shared_ptr<Database> admin = db.Open(2);
  auto session = admin->Acquire();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  ASSERT_TRUE(session->Execute("BEGIN").has_value());
  ASSERT_TRUE(session->Execute("LOCK TABLE pg_catalog.pg_locks IN ACCESS EXCLUSIVE MODE").has_value());
  EXPECT_FALSE(holder.leadership.TryLead());
  EXPECT_FALSE(holder.leadership.TryLead());
  ASSERT_TRUE(session->Execute("COMMIT").has_value());

  EXPECT_EQ(holder.gauge.Value(), 0);
  const std::string log = holder.log.Text();
  EXPECT_EQ(Count(log, kLockError), 1) << log;
  EXPECT_TRUE(log.find("statement timeout") != std::string::npos ||
              log.find("no answer from the database within 1s") != std::string::npos)
      << log;
  EXPECT_TRUE(other.leadership.TryLead());
  EXPECT_FALSE(holder.leadership.TryLead());
  EXPECT_EQ(Count(holder.log.Text(), kFollows), 1) << holder.log.Text();
}

// A TCP socket on loopback that refuses connections or accepts them and
// never answers, while it lives.
class UnansweringPort {
 public:
  explicit UnansweringPort(bool listens) : fd_(testing::NewTestSocket()) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    testing::TestSocketLength length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    if (listens) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
    port_ = ntohs(address.sin_port);
  }
  ~UnansweringPort() { testing::CloseTestSocket(fd_); }
  uint16_t port() const { return port_; }

 private:
  testing::TestSocket fd_;
  uint16_t port_ = 0;
};

TEST(PipelineLeadership, AnUnreachableDatabaseMeansNoLeadAndOneLoggedError) {
  const struct {
    const char* name;
    bool listens;
    const char* reason;
  } cases[] = {
      {"connection refused", false, "Connection refused"},
      {"server never answers", true, "timeout expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UnansweringPort port(c.listens);
    auto database = Database::Open({"127.0.0.1", "zentiq", "not-to-be-logged", "zentiq", port.port()}, {});
    ASSERT_TRUE(database.has_value());
    CapturedLog log;
    metrics::Gauge gauge;
    gauge.Set(1);
    PipelineLeadership leadership(*database, {.connect_timeout = 2 * kSecond,
                                              .statement_deadline = kSecond,
                                              .log_fd = log.fd(),
                                              .gauge = &gauge});
    EXPECT_FALSE(leadership.TryLead());
    EXPECT_FALSE(leadership.TryLead());  // the same outage: not logged again
    EXPECT_EQ(gauge.Value(), 0);
    const std::string text = log.Text();
    EXPECT_EQ(Count(text, kLockError), 1) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find("the pipelines do not run on this daemon until the database answers"), std::string::npos);
    EXPECT_EQ(text.find("not-to-be-logged"), std::string::npos) << text;
    EXPECT_EQ(Count(text, kFollows), 0) << text;
  }
}

TEST(PipelineLeadership, TheProcessGaugeIsExportedFromTheStart) {
  auto database = Database::Open({"127.0.0.1", "zentiq", "", "zentiq", 1}, {});
  ASSERT_TRUE(database.has_value());
  PipelineLeadership::RunsAlone();
  EXPECT_NE(metrics::Default().Render().find("\nzentiq_pipeline_leader 1\n"), std::string::npos);
  PipelineLeadership leadership(*database);  // never asked: not connected
  const std::string text = metrics::Default().Render();
  EXPECT_NE(text.find("# HELP zentiq_pipeline_leader 1 while this daemon runs the pipelines"), std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE zentiq_pipeline_leader gauge\nzentiq_pipeline_leader 0\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace zentiq
