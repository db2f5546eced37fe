#include "etl/loading/database.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/time.h"
#include "etl/loading/pg.h"

namespace zentiq {
namespace {

Duration Since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
}

// TCP keep-alive: a connection idle this long is probed, every interval,
// and declared dead after that many unanswered probes. A server that
// vanished silently is noticed after about two minutes of quiet instead of
// the system's default of more than two hours.
constexpr char kKeepAliveIdleSeconds[] = "60";
constexpr char kKeepAliveIntervalSeconds[] = "10";
constexpr char kKeepAliveCount[] = "6";

// Server settings of every session.
constexpr std::string_view kSessionOptions = "-c TimeZone=Europe/London";

// Whether an idle pooled connection was closed meanwhile: the server
// restarted, the backend was terminated, or keep-alive gave up on it.
// Sessions use no TLS, so the socket carries the protocol's messages as
// they are. An idle session expects none; an error report (the FATAL a
// closing backend sends last) or the end of the stream means the server
// has closed it. Looks without reading anything.
bool ClosedWhileIdle(PGconn* connection) {
  char first = 0;
  const ssize_t n = ::recv(PQsocket(connection), &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return first == 'E';
  if (n == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

const StatementLog& Session::log() const { return database_->log_; }

Session::~Session() {
  if (connection_ != nullptr) database_->Release(std::move(connection_));
}

Result<pg::ResultPtr> Session::Finish(pg::ResultPtr result, std::chrono::steady_clock::time_point started,
                                      std::string_view sql) {
  const Duration elapsed = Since(started);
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
  const std::string text(sql);
  pg::ResultPtr result(PQexecParams(connection(), text.c_str(), static_cast<int>(parameters.size()), nullptr,
                                    parameters.data(), nullptr, nullptr, 0));
  return Finish(std::move(result), started, sql);
}

Status Session::Prepare(const std::string& name, std::string_view sql) {
  if (connection_->prepared.contains(name)) return {};
  const auto started = std::chrono::steady_clock::now();
  const std::string text(sql);
  pg::ResultPtr result(PQprepare(connection(), name.c_str(), text.c_str(), 0, nullptr));
  auto done = Finish(std::move(result), started, sql);
  if (!done) return Fail(done.error());
  connection_->prepared.insert(name);
  return {};
}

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
  for (const auto& [name, value] : texts) {
    if (value->find('\0') != std::string::npos) return Failf("invalid setting {}: it contains a zero byte", name);
  }
  if (options.max_connections == 0) options.max_connections = 1;
  return std::shared_ptr<Database>(new Database(std::move(settings), options));
}

Result<Session> Database::Acquire() {
  // A pooled connection that the server closed while it was idle is
  // dropped before anything is sent on it; the caller gets another one, or
  // a new one, instead of the failure of its first statement.
  while (true) {
    std::unique_ptr<Session::Pooled> connection;
    {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return !idle_.empty() || open_ < options_.max_connections; });
      if (idle_.empty()) {
        ++open_;  // reserve the slot before connecting outside the lock
        break;
      }
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
    if (!ClosedWhileIdle(connection->handle.get())) return Session(this, std::move(connection));
    connection.reset();
    std::lock_guard lock(mutex_);
    --open_;
    released_.notify_one();
  }

  Result<pg::ConnectionPtr> handle = Connect(kSessionOptions, "");
  if (!handle) {
    std::lock_guard lock(mutex_);
    --open_;
    released_.notify_one();
    return Fail(handle.error());
  }
  auto pooled = std::make_unique<Session::Pooled>();
  pooled->handle = std::move(*handle);
  return Session(this, std::move(pooled));
}

Result<pg::ConnectionPtr> Database::Connect(std::string_view session_options, std::string_view connect_timeout) const {
  const std::string port = std::to_string(settings_.port);
  const std::string options(session_options);
  const std::string timeout(connect_timeout);
  const char* keywords[] = {"host",    "port",       "user",            "password",
                            "dbname",  "sslmode",    "options",         "client_encoding",
                            "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                            "connect_timeout", nullptr};
  const char* values[] = {settings_.host.c_str(), port.c_str(), settings_.user.c_str(), settings_.password.c_str(),
                          settings_.dbname.c_str(), "disable", options.c_str(), "UTF8",
                          "1", kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds, kKeepAliveCount,
                          timeout.c_str(), nullptr};
  pg::ConnectionPtr handle(PQconnectdbParams(keywords, values, 0));
  if (handle == nullptr) return Fail("out of memory");
  if (PQstatus(handle.get()) != CONNECTION_OK) return Fail(pg::ErrorText(nullptr, handle.get()));
  return handle;
}

Result<pg::ConnectionPtr> Database::ConnectOutsidePool(Duration connect_timeout, Duration statement_timeout) const {
  // libpq counts whole seconds and takes less than 2 as 2.
  const int64_t seconds = std::max<int64_t>(2, (connect_timeout + kSecond - kNanosecond) / kSecond);
  const int64_t milliseconds = std::max<int64_t>(1, statement_timeout / kMillisecond);
  // A long-lived session may hold something others wait for (a lock): the
  // server probes it as the client does, so that a client host that
  // vanished without closing the connection frees it within minutes.
  return Connect(fmt::format("{} -c statement_timeout={} -c tcp_keepalives_idle={} -c tcp_keepalives_interval={} "
                             "-c tcp_keepalives_count={}",
                             kSessionOptions, milliseconds, kKeepAliveIdleSeconds, kKeepAliveIntervalSeconds,
                             kKeepAliveCount),
                 std::to_string(seconds));
}

void Database::Release(std::unique_ptr<Session::Pooled> connection) {
  const bool usable = PQstatus(connection->handle.get()) == CONNECTION_OK &&
                      PQtransactionStatus(connection->handle.get()) == PQTRANS_IDLE &&
                      PQpipelineStatus(connection->handle.get()) == PQ_PIPELINE_OFF;
  std::lock_guard lock(mutex_);
  if (usable) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;  // a broken or half-used connection is closed, not reused
  }
  released_.notify_one();
}

}  // namespace zentiq
