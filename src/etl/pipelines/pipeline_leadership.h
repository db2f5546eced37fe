// PipelineLeadership: which of several daemons that share one queue runs
// the pipelines. The one holding a PostgreSQL session advisory lock does;
// the others skip their firings. The lock lives on a connection of its own,
// so it is free as soon as its holder dies, stops or loses that connection
// (a server restart, a terminated backend, the network), and another daemon
// takes it at its next firing.
//
//   PipelineLeadership leadership(db);
//   job = [&] { if (!leadership.TryLead()) return; d.Run(ctx); };
//   ...
//   leadership.Release();  // at an orderly stop
//
// Daemons compete only when they use the same database: advisory locks
// belong to one database of the server. All of them use the fixed key
// kPipelineLockKey.
//
// TryLead answers for the moment of its check. A run that began as leader
// asks StillLeads() before each publish, so a daemon that lost the lock
// meanwhile (its session ended, the database restarted) stops its run
// before publishing again; should the other daemon take the lock in the
// moment between that check and the publish, the shared queue stores a
// batch of the same firing published twice under one message id once.
//
// Log lines (on `log_fd`), one per change, never one per firing:
//   this daemon runs the pipelines
//   pipelines run on another daemon
//   error: pipeline lock: <reason>: the pipelines do not run on this daemon until the database answers
// the last once per outage, with libpq's or the server's text escaped and
// cut (ClientText), and, when StillLeads() finds the lock gone,
//   error: pipeline lock lost: <reason>: runs in progress stop before their next publish
// The database password appears in none of them.
//
// Health: the process's role (Health::SetRole) is "running the pipelines"
// while this daemon holds the lock and "standing by" otherwise.
//
// Metrics: the gauge zentiq_pipeline_leader of the process's registry is 1
// while this daemon holds the lock and 0 otherwise, from construction on;
// zentiq_pipeline_role{role="running the pipelines"} and {role="standing
// by"} say the same in words.
// A daemon with a queue of its own runs its pipelines without the lock and
// calls RunsAlone() instead, which sets the gauge to 1.
//
// Thread safety: every member may be called from any thread. Calls of
// TryLead that arrive while one is checking wait for its answer and share
// it, so simultaneous firings cost one check.
//
// Blocking: TryLead blocks on the database: at most twice the statement
// deadline plus the connect timeout per address of the host (a session
// that stopped answering, then a new connection). Release waits for a
// TryLead in progress, then at most the statement deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/duration.h"
#include "core/metrics.h"
#include "etl/loading/database.h"
#include "etl/loading/pg_handles.h"

namespace zentiq {

// The advisory lock key of the pipelines ("zentiq.p" in ASCII).
inline constexpr int64_t kPipelineLockKey = 0x7A656E7469712E70;

class PipelineLeadership {
 public:
  struct Options {
    // Setting up the connection, per address of the host (whole seconds, at least 2).
    Duration connect_timeout = 10 * kSecond;
    // How long one statement may wait for the server's answer; the server
    // cancels it after this time as well.
    Duration statement_deadline = 10 * kSecond;
    int log_fd = 2;  // standard error
    // The gauge that shows leadership; nullptr: the process's
    // zentiq_pipeline_leader.
    metrics::Gauge* gauge = nullptr;
  };

  // Connects lazily, at the first TryLead, with the settings of `database`.
  explicit PipelineLeadership(std::shared_ptr<const Database> database);
  PipelineLeadership(std::shared_ptr<const Database> database, Options options);
  PipelineLeadership(const PipelineLeadership&) = delete;
  PipelineLeadership& operator=(const PipelineLeadership&) = delete;
  ~PipelineLeadership();

  // Whether this daemon runs the pipelines now. Without a connection it
  // connects first. Holding the lock, it checks that its session still holds
  // it, and otherwise tries to take it, in one statement that never takes
  // the lock twice (session locks stack and would outlive one unlock).
  // A connection that fails is closed (freeing the lock on the server) and
  // one new connection is tried at once, so that a server restart costs the
  // holder no firing unless another daemon asked first. False when another
  // session holds the lock, when the database cannot be reached or does
  // not answer within the deadline, and after Release().
  bool TryLead();

  // For a run that TryLead() let begin: OK while the session that took the
  // lock still holds it. Never connects again and never takes the lock: a
  // session that ended lost it, even if nobody took it since (the next
  // firing's TryLead may take it again). Errors, after which the role is
  // no longer the leader's:
  //   "this daemon no longer holds the pipeline lock" (it lost it earlier,
  //     or was released)
  //   "this daemon lost the pipeline lock: <reason>" (the session ended or
  //     did not answer within the statement deadline, or holds it no more)
  // Blocks on the database for at most the statement deadline; waits for
  // a TryLead in progress.
  Status StillLeads();

  // Gives up the lock for good: unlocks it (within the statement deadline;
  // otherwise the server frees it once it notices the closed session),
  // closes the connection and sets the gauge to 0. Later TryLead calls
  // answer false without connecting.
  void Release();

  // Sets the process's gauge to 1: a daemon whose queue is its own runs
  // every firing of its pipelines.
  static void RunsAlone();

 private:
  enum class Role { kUnknown, kLeader, kFollower, kUnreachable, kReleased };

  // Connects when needed and asks the server; the lock state or the reason
  // it could not be asked.
  Result<bool> Check();
  Result<bool> AskServer();
  // Records the answer of a check: the gauge, and one log line per change.
  void Settle(const Result<bool>& held);

  const std::shared_ptr<const Database> database_;
  const Options options_;
  metrics::Gauge& gauge_;

  std::mutex mutex_;
  std::condition_variable checked_;
  bool checking_ = false;     // a TryLead is asking the server
  uint64_t checks_done_ = 0;  // counts finished checks, for the callers that share one
  Role role_ = Role::kUnknown;
  pg::ConnectionPtr connection_;  // used only by the one checking TryLead, or under mutex_
};

}  // namespace zentiq
