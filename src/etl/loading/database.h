// The database handle: a pool of PostgreSQL connections shared by every
// pipeline, with prepared statements cached per connection and the warning
// log of failed and slow statements.
//
// Connection settings travel to libpq as keyword/value pairs, never spliced
// into a connection string, so a password or name holding spaces, quotes,
// backslashes or "=" reaches the server as it is. Every connection uses no
// TLS (sslmode=disable), the session time zone Europe/London, and TCP
// keep-alive probes after a minute of quiet, so that a connection the
// network dropped silently is known dead within about two minutes.
//
// Thread safety: Database is safe for concurrent use. A Session belongs to
// the thread that acquired it until it is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "etl/loading/pg_handles.h"
#include "etl/loading/statement_log.h"

namespace zentiq {

struct ConnectionSettings {
  std::string host;
  std::string user;
  std::string password;  // secret: never logged or shown
  std::string dbname;
  uint64_t port = 5432;
};

class Database;

// A connection leased from the pool; returned to it on destruction, or
// dropped when it broke while leased.
class Session {
 public:
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) = delete;
  ~Session();

  PGconn* connection() const { return connection_->handle.get(); }
  const StatementLog& log() const;

  // Runs one statement with text parameters (nullptr for NULL) and gives its
  // result; failures carry PostgreSQL's message and are logged with the
  // statement text, as are slow statements.
  Result<pg::ResultPtr> Execute(std::string_view sql, const std::vector<const char*>& parameters = {});
  // Prepares `sql` under `name` on this connection unless it already is.
  Status Prepare(const std::string& name, std::string_view sql);
  // Runs a statement prepared with Prepare().
  Result<pg::ResultPtr> ExecutePrepared(const std::string& name, std::string_view sql,
                                        const std::vector<const char*>& parameters);

 private:
  friend class Database;
  struct Pooled {
    pg::ConnectionPtr handle;
    std::set<std::string, std::less<>> prepared;
  };
  Session(Database* database, std::unique_ptr<Pooled> connection)
      : database_(database), connection_(std::move(connection)) {}
  Result<pg::ResultPtr> Finish(pg::ResultPtr result, std::chrono::steady_clock::time_point started,
                               std::string_view sql);

  Database* database_;
  std::unique_ptr<Pooled> connection_;
};

class Database {
 public:
  struct Options {
    size_t max_connections = 10;
    int log_fd = 1;  // standard output
  };

  // Checks the settings; connects lazily. Fails with "invalid port number:
  // <port>" for a port outside 1 to 65535 and "invalid setting <name>: it
  // contains a zero byte" for a text libpq cannot carry.
  static Result<std::shared_ptr<Database>> Open(ConnectionSettings settings, Options options);

  // Leases an idle connection or opens a new one; waits while
  // max_connections are leased. An idle connection that the server closed
  // meanwhile (a restart, a terminated backend) is dropped unused, and
  // another one is taken. Fails with libpq's connection error.
  Result<Session> Acquire();

  // Opens a connection of its own, outside the pool and never counted in
  // max_connections, with the pool's settings: for a caller that keeps one
  // session for long (a session lock), and owns and closes it. Setting up
  // the connection takes at most `connect_timeout` per address of the host
  // (in whole seconds, at least 2, as libpq counts it); the server cancels
  // any statement of the session that runs longer than `statement_timeout`,
  // and probes the connection with TCP keep-alive as the client does, so a
  // client that vanished loses its session (and its locks) within minutes.
  // Blocks while connecting. Fails with libpq's connection error, such as
  //   connection to server at "127.0.0.1", port 5432 failed: timeout expired
  Result<pg::ConnectionPtr> ConnectOutsidePool(Duration connect_timeout, Duration statement_timeout) const;

  const StatementLog& log() const { return log_; }

 private:
  friend class Session;
  Database(ConnectionSettings settings, Options options);
  void Release(std::unique_ptr<Session::Pooled> connection);
  // A new connection with `session_options` as the server settings of the
  // session; an empty `connect_timeout` waits as long as the system does.
  Result<pg::ConnectionPtr> Connect(std::string_view session_options, std::string_view connect_timeout) const;

  const ConnectionSettings settings_;
  const Options options_;
  const StatementLog log_;

  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<std::unique_ptr<Session::Pooled>> idle_;
  size_t open_ = 0;  // idle plus leased
};

}  // namespace zentiq
