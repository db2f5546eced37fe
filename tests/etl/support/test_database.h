// A fresh database on the throwaway PostgreSQL server that the test command
// starts (scripts/with-test-postgres), dropped again at the end of the test.
#pragma once

#include <memory>
#include <string>

#include "app/config.h"
#include "etl/loading/database.h"

namespace zentiq::testing {

class TestDatabase {
 public:
  // Creates a database with a unique name; fails the test when no server was
  // provided through the ZENTIQ_TEST_PG* environment variables.
  TestDatabase();
  ~TestDatabase();

  // Settings of a superuser connection to this database.
  Config config() const { return config_; }
  // A handle on this database, logging to `log_fd`.
  std::shared_ptr<Database> Open(int log_fd = 1) const;
  // Runs SQL as the superuser on this database; fails the test on error.
  std::string QueryValue(const std::string& sql) const;
  void Exec(const std::string& sql) const;

 private:
  Config admin_;   // the server's maintenance database
  Config config_;  // this test's database
};

}  // namespace zentiq::testing
