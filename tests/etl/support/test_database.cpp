/*
 * Gives a test a PostgreSQL database of its own: the constructor creates it through the server's
 * "postgres" database and the destructor drops it the same way. QueryOn opens a new
 * single-connection handle for each statement, so settings or temporary tables made in one call do
 * not reach the next. Failures are recorded as test failures and do not stop the test.
 */
#include "support/test_database.h"
#include "etl/loading/pg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <unistd.h>

namespace zentiq::testing {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Returns the first column of the first row. An SQL null gives "NULL"; an empty result and a
// failure both give "".
std::string QueryOn(const Config& config, const std::string& sql) {
  auto database = Database::Open({config.DbHost, config.DbUser, config.DbPassword, config.DbName, config.DbPort},
                                 {.max_connections = 1, .log_fd = 2});
  EXPECT_TRUE(database.has_value());
  if (!database) return "";
  auto session = (*database)->Acquire();
  EXPECT_TRUE(session.has_value()) << session.error().message();
  if (!session) return "";
  auto result = session->Execute(sql);
  EXPECT_TRUE(result.has_value()) << sql << ": " << result.error().message();
  if (!result || PQntuples(result->get()) == 0 || PQnfields(result->get()) == 0) return "";
  return PQgetisnull(result->get(), 0, 0) ? "NULL" : PQgetvalue(result->get(), 0, 0);
}

}  // namespace

TestDatabase::TestDatabase() {
  admin_.DbHost = Environment("ZENTIQ_TEST_PGHOST");
  admin_.DbUser = Environment("ZENTIQ_TEST_PGUSER");
  admin_.DbPassword = Environment("ZENTIQ_TEST_PGPASSWORD");
  admin_.DbName = "postgres";
  admin_.DbPort = std::strtoull(Environment("ZENTIQ_TEST_PGPORT").c_str(), nullptr, 10);
  if (admin_.DbHost.empty()) {
    ADD_FAILURE() << "no test PostgreSQL server: run the tests through scripts/test or scripts/with-test-postgres";
    return;
  }
  // The process id keeps test processes that run side by side apart, the counter the databases
  // within one: zentiq_test_4711_0, then zentiq_test_4711_1.
  static std::atomic<int> counter{0};
  config_ = admin_;
  config_.DbName = fmt::format("zentiq_test_{}_{}", ::getpid(), counter++);
  QueryOn(admin_, fmt::format("CREATE DATABASE \"{}\"", config_.DbName));
}

TestDatabase::~TestDatabase() {
  if (admin_.DbHost.empty()) return;
  // FORCE ends connections that are still open, which would otherwise make the drop fail.
  QueryOn(admin_, fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", config_.DbName));
}

std::shared_ptr<Database> TestDatabase::Open(int log_fd) const {
  auto database = Database::Open(
      {config_.DbHost, config_.DbUser, config_.DbPassword, config_.DbName, config_.DbPort}, {.log_fd = log_fd});
  EXPECT_TRUE(database.has_value());
  return database ? *database : nullptr;
}

std::string TestDatabase::QueryValue(const std::string& sql) const { return QueryOn(config_, sql); }

void TestDatabase::Exec(const std::string& sql) const { QueryOn(config_, sql); }

}  // namespace zentiq::testing
