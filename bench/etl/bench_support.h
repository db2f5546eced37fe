// Helpers of the ETL benchmarks: the throwaway PostgreSQL server that
// scripts/with-test-postgres names, fatal checks, and medians.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/config.h"
#include "core/error.h"

namespace zentiq::bench {

inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The connection settings of the test server (ZENTIQ_TEST_PG*), for `dbname`.
inline Config TestServerConfig(std::string dbname) {
  Config config;
  config.DbHost = Env("ZENTIQ_TEST_PGHOST");
  config.DbPort = std::strtoull(Env("ZENTIQ_TEST_PGPORT").c_str(), nullptr, 10);
  config.DbUser = Env("ZENTIQ_TEST_PGUSER");
  config.DbPassword = Env("ZENTIQ_TEST_PGPASSWORD");
  config.DbName = std::move(dbname);
  return config;
}

// The value of `result`, or the error on standard error and exit status 1.
template <typename T>
T Check(Result<T> result, std::string_view what) {
  if (!result) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), result.error().message().c_str());
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace zentiq::bench
