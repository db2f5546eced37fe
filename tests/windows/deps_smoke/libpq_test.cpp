/*
 * Checks the libpq client against a live PostgreSQL server, whose address and login come from the
 * environment, and against a port that refuses the connection.
 */
#include <libpq-fe.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "smoke_env.h"

namespace {

using zentiq::smoke::Env;

TEST(LibPq, VersionAndLoopbackQuery) {
  // Major version times 10000 plus minor: 150018 is 15.18.
  EXPECT_EQ(PQlibVersion(), 150018);
  EXPECT_EQ(PQisthreadsafe(), 1);

  const std::string host = Env("ZENTIQ_TEST_PGHOST");
  ASSERT_FALSE(host.empty()) << "run under scripts/with-test-postgres";
  const std::string port = Env("ZENTIQ_TEST_PGPORT");
  const std::string user = Env("ZENTIQ_TEST_PGUSER");
  const std::string password = Env("ZENTIQ_TEST_PGPASSWORD");
  // Names and values pair up by index, and both arrays must end with a null pointer.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "connect_timeout", nullptr};
  const char* values[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(), "postgres", "10", nullptr};
  // A failed attempt still yields an object that holds the error text and needs PQfinish, which
  // the pointer also calls when an ASSERT returns early.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keys, values, 0), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());

  const char* params[] = {"41"};
  // The parameter travels as text and the server casts it: "41" comes back as "42".
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexecParams(conn.get(), "SELECT $1::int + 1, current_setting('server_version_num')", 1, nullptr,
                   params, nullptr, nullptr, 0),
      &PQclear);
  ASSERT_EQ(PQresultStatus(result.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  EXPECT_STREQ(PQgetvalue(result.get(), 0, 0), "42");
  EXPECT_EQ(std::string(PQgetvalue(result.get(), 0, 1)).substr(0, 2), "15");
}

TEST(LibPq, RefusedConnectionIsAnError) {
  // Port 1 on loopback: nothing listens there.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
      PQconnectdb("host=127.0.0.1 port=1 user=nobody dbname=none connect_timeout=5"), &PQfinish);
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_BAD);
  EXPECT_NE(std::string(PQerrorMessage(conn.get())).find("127.0.0.1"), std::string::npos)
      << PQerrorMessage(conn.get());
}

}  // namespace
