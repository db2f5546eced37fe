#include "etl/pipelines/pipeline_leadership.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <span>
#include <string_view>

#include "core/health.h"
#include "core/logger.h"
#include "core/safe_text.h"
#include "etl/loading/pg.h"

namespace zentiq {
namespace {

using Clock = std::chrono::steady_clock;

// True when this session holds the lock, and otherwise the answer of
// pg_try_advisory_lock. CASE evaluates only the branch it needs, so a
// session that holds the lock never takes it a second time. A bigint key
// appears in pg_locks as its high half (classid) and low half (objid)
// with objsubid 1.
constexpr char kHoldOrTryLock[] =
    "SELECT CASE WHEN EXISTS (SELECT FROM pg_catalog.pg_locks WHERE locktype = 'advisory'"
    " AND pid = pg_catalog.pg_backend_pid() AND granted AND objsubid = 1"
    " AND classid::bigint = ($1::bigint >> 32) & 4294967295 AND objid::bigint = $1::bigint & 4294967295)"
    " THEN true ELSE pg_catalog.pg_try_advisory_lock($1::bigint) END";

// True when this session holds the lock; never takes it.
constexpr char kHolds[] =
    "SELECT EXISTS (SELECT FROM pg_catalog.pg_locks WHERE locktype = 'advisory'"
    " AND pid = pg_catalog.pg_backend_pid() AND granted AND objsubid = 1"
    " AND classid::bigint = ($1::bigint >> 32) & 4294967295 AND objid::bigint = $1::bigint & 4294967295)";

// The session holds no other advisory lock.
constexpr char kUnlock[] = "SELECT pg_catalog.pg_advisory_unlock_all()";

// The parameter $1 of kHoldOrTryLock: the lock key in decimal.
std::span<const char* const> KeyParameter() {
  static const std::string key = std::to_string(kPipelineLockKey);
  static const char* const parameters[] = {key.c_str()};
  return parameters;
}

// The process's role among several daemons, as /healthz shows it.
constexpr const char* kRunning = "running the pipelines";
constexpr const char* kStandingBy = "standing by";

metrics::Gauge& ProcessLeaderGauge() {
  static metrics::Gauge& gauge =
      metrics::Default()
          .AddGauge("zentiq_pipeline_leader",
                    "1 while this daemon runs the pipelines (it holds the pipeline lock, or its queue is its own); "
                    "0 while another daemon runs them or the database cannot be reached.")
          .With({});
  return gauge;
}

// The role in words for /metrics: zentiq_pipeline_role{role="..."} is 1 for
// the daemon's present role and 0 for the other.
void ShowRole(const char* role) {
  static metrics::Family<metrics::Gauge>& family = metrics::Default().AddGauge(
      "zentiq_pipeline_role", "This daemon's role among several that share a queue: 1 for the present one.",
      {"role"});
  ProcessHealth().SetRole(role);
  family.With({kRunning}).Set(role == kRunning ? 1 : 0);
  family.With({kStandingBy}).Set(role == kStandingBy ? 1 : 0);
}

// Waits until the socket of `connection` is ready for `events`; false once
// `deadline` has passed. A failing poll counts as ready: libpq then reports
// the socket's error.
bool WaitForSocket(PGconn* connection, short events, Clock::time_point deadline) {
  pollfd watched{PQsocket(connection), events, 0};
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

// Runs `sql` with text parameters, waiting at most `deadline_after` for
// the server; gives the statement's only result.
Result<pg::ResultPtr> ExecuteWithin(PGconn* connection, const char* sql, std::span<const char* const> parameters,
                                    Duration deadline_after) {
  const Clock::time_point deadline = Clock::now() + deadline_after;
  auto no_answer = [&] { return Failf("no answer from the database within {}", FormatDuration(deadline_after)); };
  if (PQsetnonblocking(connection, 1) != 0 ||
      PQsendQueryParams(connection, sql, static_cast<int>(parameters.size()), nullptr, parameters.data(), nullptr,
                        nullptr, 0) == 0) {
    return Fail(pg::ErrorText(nullptr, connection));
  }
  for (int unsent; (unsent = PQflush(connection)) != 0;) {
    if (unsent < 0) return Fail(pg::ErrorText(nullptr, connection));
    if (!WaitForSocket(connection, POLLIN | POLLOUT, deadline)) return no_answer();
    if (PQconsumeInput(connection) == 0) return Fail(pg::ErrorText(nullptr, connection));
  }
  pg::ResultPtr first;
  while (true) {
    while (PQisBusy(connection) != 0) {
      if (!WaitForSocket(connection, POLLIN, deadline)) return no_answer();
      if (PQconsumeInput(connection) == 0) return Fail(pg::ErrorText(nullptr, connection));
    }
    pg::ResultPtr next(PQgetResult(connection));
    if (next == nullptr) break;
    if (first == nullptr) first = std::move(next);
  }
  if (first == nullptr || !pg::Succeeded(first.get())) return Fail(pg::ErrorText(first.get(), connection));
  return first;
}

}  // namespace

PipelineLeadership::PipelineLeadership(std::shared_ptr<const Database> database)
    : PipelineLeadership(std::move(database), Options{}) {}

PipelineLeadership::PipelineLeadership(std::shared_ptr<const Database> database, Options options)
    : database_(std::move(database)),
      options_(options),
      gauge_(options.gauge != nullptr ? *options.gauge : ProcessLeaderGauge()) {
  gauge_.Set(0);
  ShowRole(kStandingBy);
}

PipelineLeadership::~PipelineLeadership() { Release(); }

void PipelineLeadership::RunsAlone() { ProcessLeaderGauge().Set(1); }

bool PipelineLeadership::TryLead() {
  std::unique_lock lock(mutex_);
  if (role_ == Role::kReleased) return false;
  if (checking_) {
    const uint64_t awaited = checks_done_ + 1;
    checked_.wait(lock, [&] { return checks_done_ >= awaited; });
    return role_ == Role::kLeader;
  }
  checking_ = true;
  lock.unlock();
  const Result<bool> held = Check();
  lock.lock();
  Settle(held);
  checking_ = false;
  ++checks_done_;
  checked_.notify_all();
  return role_ == Role::kLeader;
}

Status PipelineLeadership::StillLeads() {
  std::unique_lock lock(mutex_);
  checked_.wait(lock, [this] { return !checking_; });
  if (role_ != Role::kLeader || connection_ == nullptr) return Fail("this daemon no longer holds the pipeline lock");
  Result<pg::ResultPtr> answer = ExecuteWithin(connection_.get(), kHolds, KeyParameter(), options_.statement_deadline);
  std::string lost;
  if (!answer) {
    lost = ClientText(answer.error().message(), 512);
  } else if (PQntuples(answer->get()) != 1 || std::string_view(PQgetvalue(answer->get(), 0, 0)) != "t") {
    lost = "its session holds it no more";
  } else {
    return {};
  }
  // Closing the session frees the lock on the server, should it still
  // hold it after a missed answer; the next firing asks anew.
  connection_.reset();
  role_ = Role::kUnknown;
  gauge_.Set(0);
  ShowRole(kStandingBy);
  Logger(options_.log_fd).Print(
      fmt::format("error: pipeline lock lost: {}: runs in progress stop before their next publish", lost));
  return Failf("this daemon lost the pipeline lock: {}", lost);
}

void PipelineLeadership::Release() {
  std::unique_lock lock(mutex_);
  checked_.wait(lock, [this] { return !checking_; });
  role_ = Role::kReleased;
  // The server frees a closed session's locks only when its backend has
  // ended; unlocking first frees it before Release returns.
  if (connection_ != nullptr) {
    (void)ExecuteWithin(connection_.get(), kUnlock, {}, options_.statement_deadline);
    connection_.reset();
  }
  gauge_.Set(0);
  ShowRole(kStandingBy);
}

Result<bool> PipelineLeadership::Check() {
  if (connection_ != nullptr) {
    if (Result<bool> held = AskServer(); held) return held;
    // The session is gone or unusable; closing it frees the lock on the
    // server if it still held it there.
    connection_.reset();
  }
  Result<pg::ConnectionPtr> connected = database_->ConnectOutsidePool(options_.connect_timeout,
                                                                      options_.statement_deadline);
  if (!connected) return Fail(connected.error());
  connection_ = std::move(*connected);
  Result<bool> held = AskServer();
  if (!held) connection_.reset();
  return held;
}

Result<bool> PipelineLeadership::AskServer() {
  Result<pg::ResultPtr> answer =
      ExecuteWithin(connection_.get(), kHoldOrTryLock, KeyParameter(), options_.statement_deadline);
  if (!answer) return Fail(answer.error());
  if (PQntuples(answer->get()) != 1 || PQnfields(answer->get()) != 1) return Fail("unexpected answer to the lock query");
  return std::string_view(PQgetvalue(answer->get(), 0, 0)) == "t";
}

void PipelineLeadership::Settle(const Result<bool>& held) {
  const Role next = !held ? Role::kUnreachable : *held ? Role::kLeader : Role::kFollower;
  gauge_.Set(next == Role::kLeader ? 1 : 0);
  ShowRole(next == Role::kLeader ? kRunning : kStandingBy);
  if (next == role_) return;
  role_ = next;
  const Logger log(options_.log_fd);
  switch (next) {
    case Role::kLeader:
      log.Print("this daemon runs the pipelines");
      break;
    case Role::kFollower:
      log.Print("pipelines run on another daemon");
      break;
    default:
      log.Print(fmt::format(
          "error: pipeline lock: {}: the pipelines do not run on this daemon until the database answers",
          ClientText(held.error().message(), 512)));
      break;
  }
}

}  // namespace zentiq
