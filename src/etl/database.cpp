/*
 * Lends PostgreSQL connections from a bounded pool and runs statements on them through libpq.
 * Acquire hands out an idle connection or opens one, and the Session's destructor gives it back
 * through Release, which keeps or closes it. The statement methods pass their results to Finish,
 * which logs them and turns failures into errors. The mutex guards idle_ and open_; open_ counts
 * idle, lent and still connecting ones alike.
 */
#include "etl/database.h"

#include <fmt/format.h>
#include <poll.h>

#include "core/time.h"

namespace zentiq {
namespace {

Duration Since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
}

// Nothing may arrive on an idle connection (no LISTEN is used): bytes or
// the end of the stream mean that the server ended the session (a restart,
// an administrator, an idle time-out), and its first statement would fail.
bool EndedWhileIdle(PGconn* connection) {
  // PQstatus tells only what libpq learned when it last used the socket, so the socket is asked
  // too. The zero timeout makes poll return at once; a poll error (-1) also counts as ended.
  pollfd ready{PQsocket(connection), POLLIN, 0};
  return PQstatus(connection) != CONNECTION_OK || ::poll(&ready, 1, 0) != 0;
}

}  // namespace

const StatementLog& Session::log() const { return database_->log_; }

Session::~Session() {
  if (connection_ != nullptr) database_->Release(std::move(connection_));
}

Result<pg::ResultPtr> Session::Finish(pg::ResultPtr result, std::chrono::steady_clock::time_point started,
                                      std::string_view sql) {
  const Duration elapsed = Since(started);
  // A null result means libpq could not build one, so ErrorText gets the connection as well.
  if (result == nullptr || !pg::Succeeded(result.get())) {
    const std::string error = pg::ErrorText(result.get(), connection());
    log().Failed(error, elapsed, sql);
    return Fail(error);
  }
  log().IfSlow(elapsed, sql);
  return result;
}

Result<pg::ResultPtr> Session::Execute(std::string_view sql, const std::vector<const char*>& parameters) {
  const auto started = std::chrono::steady_clock::now();
  // libpq needs a zero-terminated string, which a string_view need not be.
  const std::string text(sql);
  pg::ResultPtr result(PQexecParams(connection(), text.c_str(), static_cast<int>(parameters.size()), nullptr,
                                    parameters.data(), nullptr, nullptr, 0));
  return Finish(std::move(result), started, sql);
}

Status Session::Prepare(const std::string& name, std::string_view sql) {
  // A prepared statement lives in one server session, so its name is kept with the connection and
  // outlasts this Session. Only names are compared: a known name with other SQL keeps the first
  // statement.
  if (connection_->prepared.contains(name)) return {};
  const auto started = std::chrono::steady_clock::now();
  const std::string text(sql);
  pg::ResultPtr result(PQprepare(connection(), name.c_str(), text.c_str(), 0, nullptr));
  auto done = Finish(std::move(result), started, sql);
  if (!done) return Fail(done.error());
  connection_->prepared.insert(name);
  return {};
}

// The name must already be prepared on this connection; `sql` serves only the log.
Result<pg::ResultPtr> Session::ExecutePrepared(const std::string& name, std::string_view sql,
                                               const std::vector<const char*>& parameters) {
  const auto started = std::chrono::steady_clock::now();
  pg::ResultPtr result(PQexecPrepared(connection(), name.c_str(), static_cast<int>(parameters.size()),
                                      parameters.data(), nullptr, nullptr, 0));
  return Finish(std::move(result), started, sql);
}

Database::Database(ConnectionSettings settings, Options options)
    : settings_(std::move(settings)), options_(options), log_(options.log_fd) {}

Result<std::shared_ptr<Database>> Database::Open(ConnectionSettings settings, Options options) {
  if (settings.port == 0 || settings.port > 65535) return Failf("invalid port number: {}", settings.port);
  const std::pair<const char*, const std::string*> texts[] = {
      {"host", &settings.host}, {"user", &settings.user}, {"password", &settings.password}, {"dbname", &settings.dbname}};
  // libpq takes these as C strings, so a zero byte would cut the value short.
  for (const auto& [name, value] : texts) {
    if (value->find('\0') != std::string::npos) return Failf("invalid setting {}: it contains a zero byte", name);
  }
  // With a limit of 0, the wait in Acquire would never end.
  if (options.max_connections == 0) options.max_connections = 1;
  return std::shared_ptr<Database>(new Database(std::move(settings), options));
}

Result<Session> Database::Acquire() {
  {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [this] { return !idle_.empty() || open_ < options_.max_connections; });
    // The loop ends with open_ below the limit: with a limit of 2 and two dead idle connections,
    // open_ goes 2, 1, 0, then 1 for the new one.
    while (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      if (!EndedWhileIdle(connection->handle.get())) return Session(this, std::move(connection));
      --open_;  // closed by its destructor; its slot is reused below
    }
    ++open_;  // reserve the slot before connecting outside the lock
  }

  const std::string port = std::to_string(settings_.port);
  const char* keywords[] = {"host",    "port",    "user",    "password",
                            "dbname",  "sslmode", "options", "client_encoding",
                            nullptr};
  const char* values[] = {settings_.host.c_str(),     port.c_str(), settings_.user.c_str(),
                          settings_.password.c_str(), settings_.dbname.c_str(), "disable",
                          "-c TimeZone=Europe/London", "UTF8",     nullptr};
  pg::ConnectionPtr handle(PQconnectdbParams(keywords, values, 0));
  if (handle == nullptr || PQstatus(handle.get()) != CONNECTION_OK) {
    std::string error = handle == nullptr ? "out of memory" : pg::ErrorText(nullptr, handle.get());
    // Without returning the reserved slot, failed attempts would use up the pool.
    std::lock_guard lock(mutex_);
    --open_;
    released_.notify_one();
    return Fail(std::move(error));
  }
  auto pooled = std::make_unique<Session::Pooled>();
  pooled->handle = std::move(handle);
  return Session(this, std::move(pooled));
}

void Database::Release(std::unique_ptr<Session::Pooled> connection) {
  // An unfinished transaction, a running command or pipeline mode would carry over into the next
  // session.
  const bool usable = PQstatus(connection->handle.get()) == CONNECTION_OK &&
                      PQtransactionStatus(connection->handle.get()) == PQTRANS_IDLE &&
                      PQpipelineStatus(connection->handle.get()) == PQ_PIPELINE_OFF;
  std::lock_guard lock(mutex_);
  if (usable) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;  // a broken or half-used connection is closed, not reused
  }
  // Either outcome lets one waiter proceed, with an idle connection or a free slot.
  released_.notify_one();
}

}  // namespace zentiq
