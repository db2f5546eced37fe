/*
 * Checks the nomination table end to end: the exact SQL texts, connecting, creating and mending
 * the schema, storing JSON batches, the connection pool, and the wording of errors and log
 * entries. Apart from the comparison of SQL texts, the tests run against a PostgreSQL database
 * obtained through TestDatabase, and they judge results by querying it separately from the code
 * under test. A typical path builds Nomination records, turns them into JSON, passes that to
 * Create and reads the rows back as one string. The table has to exist before a batch is stored,
 * so the fixture creates it first. The upsert tests run once for each way of sending statements,
 * and both ways must give the same rows, errors and log entries.
 */
#include "etl/loading/nomination_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "etl/transformation/nomination_json.h"
#include "etl/loading/nomination_sql.h"
#include "sample_nominations/sample_nominations.h"
#include "support/captured_log.h"
#include "support/test_database.h"
#include "support/test_socket.h"
#include "etl/loading/pg.h"

namespace zentiq {
namespace {

using testing::CapturedLog;
using testing::TestDatabase;

TEST(NominationSql, StatementTextsAreExact) {
  // The id column is GENERATED ALWAYS, so the server numbers the rows and the upsert leaves id out
  // of its column list. Uniqueness comes from the five-column primary key instead.
  EXPECT_EQ(nomination_sql::CreateTable(),
            R"(CREATE TABLE "nomination" ("id" BIGINT NOT NULL GENERATED ALWAYS AS IDENTITY,"created_at" timestamptz,)"
            R"("updated_at" timestamptz,"business_day" text,"interconnector_direction_a_id" bigint,)"
            R"("interconnector_direction_a_short_name" text,"interconnector_direction_b_id" bigint,)"
            R"("interconnector_direction_b_short_name" text,"time_from" text,"duration" bigint,)"
            R"("aggregated_value_dir_a" decimal,"aggregated_value_dir_b" decimal,"flow" decimal,"direction" text,)"
            R"("eprogram_customer" decimal,"eprogram_britned" decimal,"use_spec_sol" boolean,"party_id" text,)"
            R"(PRIMARY KEY ("business_day","interconnector_direction_a_id","interconnector_direction_b_id",)"
            R"("time_from","direction")))");
  // The conflict target has to name the same five columns as the primary key, or PostgreSQL finds
  // no matching unique index and rejects the statement. Of the 17 inserted columns, the SET list
  // leaves out those five and created_at, which makes 11 assignments and lets a row keep its first
  // creation time.
  EXPECT_EQ(nomination_sql::Upsert(),
            R"(INSERT INTO "nomination" ("created_at","updated_at","business_day","interconnector_direction_a_id",)"
            R"("interconnector_direction_a_short_name","interconnector_direction_b_id",)"
            R"("interconnector_direction_b_short_name","time_from","duration","aggregated_value_dir_a",)"
            R"("aggregated_value_dir_b","flow","direction","eprogram_customer","eprogram_britned","use_spec_sol",)"
            R"("party_id") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13,$14,$15,$16,$17) )"
            R"(ON CONFLICT ("business_day","interconnector_direction_a_id","interconnector_direction_b_id",)"
            R"("time_from","direction") DO UPDATE SET "updated_at"="excluded"."updated_at",)"
            R"("interconnector_direction_a_short_name"="excluded"."interconnector_direction_a_short_name",)"
            R"("interconnector_direction_b_short_name"="excluded"."interconnector_direction_b_short_name",)"
            R"("duration"="excluded"."duration","aggregated_value_dir_a"="excluded"."aggregated_value_dir_a",)"
            R"("aggregated_value_dir_b"="excluded"."aggregated_value_dir_b","flow"="excluded"."flow",)"
            R"("eprogram_customer"="excluded"."eprogram_customer","eprogram_britned"="excluded"."eprogram_britned",)"
            R"("use_spec_sol"="excluded"."use_spec_sol","party_id"="excluded"."party_id")");
  EXPECT_EQ(nomination_sql::AddColumn("flow", "decimal"), R"(ALTER TABLE "nomination" ADD "flow" decimal)");
  EXPECT_EQ(nomination_sql::AlterColumnType("flow", "decimal"),
            R"(ALTER TABLE "nomination" ALTER COLUMN "flow" TYPE decimal)");
}

TEST(ConnectToDb, ChecksTheConnectionAndRefusesUnusableSettings) {
  TestDatabase db;
  ASSERT_TRUE(ConnectToDb(db.config(), {.log_fd = 2}).has_value());

  // The error has to carry the server's reason without repeating the password that was tried,
  // hence one search that must succeed and one that must fail.
  Config wrong_password = db.config();
  wrong_password.DbPassword = "not the password";
  auto refused = ConnectToDb(wrong_password, {.log_fd = 2});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("password authentication failed"), std::string::npos);
  EXPECT_EQ(refused.error().message().find("not the password"), std::string::npos);

  Config missing_database = db.config();
  missing_database.DbName = "no_such_database";
  auto missing = ConnectToDb(missing_database, {.log_fd = 2});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("\"no_such_database\" does not exist"), std::string::npos);

  Config bad_port = db.config();
  // TCP ports end at 65535, so 70000 can never be valid. The whole message is compared here,
  // because it holds no host or server text that could vary.
  bad_port.DbPort = 70000;
  EXPECT_EQ(ConnectToDb(bad_port).error().message(), "failed to connect to db error: invalid port number: 70000");
}

TEST(ConnectToDb, PasswordsAndNamesReachTheServerIntact) {
  TestDatabase db;
  // Spaces, equals signs, backslashes and quotes all have a meaning in libpq connection strings,
  // so a value pasted in without quoting would be cut short or read as another setting.
  const std::string password = "it's a \\ pass word=with 'quotes\"";
  // The role's password is set through a dollar-quoted literal so that the test itself needs no escaping.
  // Roles belong to the whole server: the name is unique to this test's database.
  const std::string user = "odd user " + db.config().DbName;
  db.Exec("CREATE ROLE \"" + user + "\" LOGIN SUPERUSER PASSWORD $pw$" + password + "$pw$");
  Config config = db.config();
  config.DbUser = user;
  config.DbPassword = password;
  auto connected = ConnectToDb(config, {.log_fd = 2});
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  auto session = (*connected)->Acquire();
  ASSERT_TRUE(session.has_value());
  // Reads back the role and the session time zone from the server's side. The expected value ends
  // in Europe/London, so the connection has to arrive with that zone in effect.
  auto seen = session->Execute("SELECT current_user || ' ' || current_setting('TimeZone')");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(std::string(PQgetvalue(seen->get(), 0, 0)), user + " Europe/London");
}

// Records the DDL the server sees, through an event trigger.
void RecordDdl(const TestDatabase& db) {
  // clock_timestamp() moves on within a transaction, while now() stays at the transaction's start.
  // With now(), several commands in one transaction would share a time and could not be put in
  // order.
  db.Exec("CREATE TABLE ddl_log (tag text, at timestamptz DEFAULT clock_timestamp())");
  db.Exec(
      "CREATE FUNCTION log_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO ddl_log (tag) "
      "VALUES (tg_tag); END $$");
  // The ddl_command_start event fires before the server checks whether the object exists, so even
  // a CREATE TABLE IF NOT EXISTS that changes nothing would leave an entry.
  db.Exec("CREATE EVENT TRIGGER log_ddl ON ddl_command_start EXECUTE FUNCTION log_ddl()");
}

// Lists the columns in table order as name, type and limit. Joining text to a null gives null,
// which coalesce turns into nothing, so varchar(20) reads "character varying(20)", numeric(10,2)
// reads "numeric(10)" and an unlimited decimal just "numeric".
std::string ColumnTypes(const TestDatabase& db) {
  return db.QueryValue(
      "SELECT string_agg(column_name || ' ' || data_type || coalesce('(' || character_maximum_length || ')', '') || "
      "coalesce('(' || numeric_precision || ')', ''), ', ' ORDER BY ordinal_position) FROM information_schema.columns "
      "WHERE table_name = 'nomination'");
}

TEST(CreateAllRawTables, CreatesTheTableOnceAndLeavesItAloneOnRestart) {
  TestDatabase db;
  RecordDdl(db);
  auto database = db.Open();
  ASSERT_NE(database, nullptr);
  ASSERT_TRUE(CreateAllRawTables(*database).has_value());
  ASSERT_TRUE(CreateAllRawTables(*database).has_value());
  // The tags of both runs are joined, so a second CREATE TABLE or a needless ALTER TABLE on the
  // restart would change this text.
  EXPECT_EQ(db.QueryValue("SELECT string_agg(tag, ',' ORDER BY at) FROM ddl_log"), "CREATE TABLE");
  // Sorts by position within the index rather than within the table, since the order of the key
  // columns is what is being checked.
  EXPECT_EQ(db.QueryValue("SELECT string_agg(a.attname, ',' ORDER BY array_position(i.indkey, a.attnum)) FROM "
                          "pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
                          "WHERE i.indrelid = 'nomination'::regclass AND i.indisprimary"),
            "business_day,interconnector_direction_a_id,interconnector_direction_b_id,time_from,direction");
  EXPECT_EQ(db.QueryValue("SELECT is_identity FROM information_schema.columns WHERE table_name = 'nomination' AND "
                          "column_name = 'id'"),
            "YES");
}

TEST(CreateAllRawTables, MendsAnOlderTable) {
  TestDatabase db;
  // An older table: no "flow" column, a limited text and a fixed-precision decimal.
  db.Exec("CREATE TABLE nomination (id bigint, created_at timestamptz, updated_at timestamptz, business_day text, "
          "interconnector_direction_a_id bigint, interconnector_direction_a_short_name text, "
          "interconnector_direction_b_id bigint, interconnector_direction_b_short_name text, time_from text, "
          "duration bigint, aggregated_value_dir_a numeric(10,2), aggregated_value_dir_b decimal, direction text, "
          "eprogram_customer decimal, eprogram_britned decimal, use_spec_sol boolean, party_id varchar(20))");
  RecordDdl(db);
  auto database = db.Open();
  ASSERT_NE(database, nullptr);
  ASSERT_TRUE(CreateAllRawTables(*database).has_value());
  // One ALTER TABLE for each difference: flow is added, aggregated_value_dir_a loses its precision
  // and party_id becomes text.
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM ddl_log WHERE tag = 'ALTER TABLE'"), "3");
  const std::string types = ColumnTypes(db);
  // The comma straight after the type proves that the precision is gone, as the old column would
  // read "numeric(10),". The flow column is looked for at the very end because PostgreSQL appends
  // added columns.
  EXPECT_NE(types.find("aggregated_value_dir_a numeric,"), std::string::npos) << types;
  EXPECT_NE(types.find("party_id text,"), std::string::npos) << types;
  EXPECT_TRUE(types.ends_with("flow numeric")) << types;

  ASSERT_TRUE(CreateAllRawTables(*database).has_value());
  // The count stays at 3, so a mended table compares equal to the wanted one and is not altered
  // again at each start.
  EXPECT_EQ(db.QueryValue("SELECT count(*) FROM ddl_log WHERE tag = 'ALTER TABLE'"), "3");
}

// Builds a record whose key varies only by direction, so two calls with the same direction address
// one row and different directions give separate rows. The other values are picked to be awkward:
// 0.1 has no exact binary form, 1e-7 tends to print with an exponent, -0.0 has a sign to lose, and
// "P<&>" holds characters that some JSON writers escape.
Nomination Record(std::string direction, double flow) {
  Nomination n;
  n.BusinessDay = RnpTime(Time::Date(2021, 6, 14, 22, 0, 0, 0, Zone::Utc()));
  n.InterconnectorDirectionAId = 10;
  n.InterconnectorDirectionAShortName = "GB";
  n.InterconnectorDirectionBId = 20;
  n.InterconnectorDirectionBShortName = "FR";
  n.TimeFrom = RnpTime(Time::Date(2021, 6, 14, 22, 30, 0, 0, Zone::Utc()));
  n.Duration = 30;
  n.AggregatedValueDirA = 0.1;
  n.AggregatedValueDirB = 1e-7;
  n.Flow = flow;
  n.Direction = std::move(direction);
  n.EprogramCustomer = 123456789;
  n.EprogramBritned = -0.0;
  n.UseSpecSol = true;
  n.PartyId = "P<&>";
  return n;
}

std::string Batch(std::vector<Nomination> records) { return WriteNominationsJson(records).value(); }

// Gives each test its own database with the table in place and a captured log. The parameter
// chooses how Create sends its statements. A fatal failure in SetUp keeps the test body from
// running, so the tests may use database_ without checking it.
class UpsertTest : public ::testing::TestWithParam<NominationModel::Sending> {
 protected:
  void SetUp() override {
    database_ = db_.Open(log_.fd());
    ASSERT_NE(database_, nullptr);
    ASSERT_TRUE(CreateAllRawTables(*database_).has_value());
  }
  Status Store(const std::string& batch) { return NominationModel(GetParam()).Create(batch, *database_); }
  // Joins the rows into one string, a line per row and ordered so that comparisons are stable.
  // string_agg over no rows gives null, which coalesce turns into an empty string.
  std::string Rows() {
    return db_.QueryValue(
        "SELECT coalesce(string_agg(concat_ws('|', business_day, interconnector_direction_a_id, "
        "interconnector_direction_b_id, time_from, direction, flow, aggregated_value_dir_a, aggregated_value_dir_b, "
        "eprogram_customer, eprogram_britned, use_spec_sol, party_id, duration), E'\\n' ORDER BY direction, "
        "business_day), '') FROM nomination");
  }

  // Members are destroyed in reverse order, so the fixture lets go of database_ first, while the
  // log it writes to and the server database still exist. Keep this order.
  TestDatabase db_;
  CapturedLog log_;
  std::shared_ptr<Database> database_;
};

TEST_P(UpsertTest, StoresValuesExactly) {
  ASSERT_TRUE(Store("[]").has_value());
  EXPECT_EQ(Rows(), "");
  ASSERT_TRUE(Store(Batch({Record("A", 12.5)})).has_value());
  // The decimals arrive as written, with 1e-7 as 0.0000001 and -0.0 as plain 0. The "t" is how
  // concat_ws prints a true boolean.
  EXPECT_EQ(Rows(), "2021-06-14T22:00:00.000Z|10|20|2021-06-14T22:30:00.000Z|A|12.5|0.1|0.0000001|123456789|0|t|P<&>|30");

  Nomination unset;  // every field at its default, the business day unset
  ASSERT_TRUE(Store(Batch({unset})).has_value());
  // Both times are part of the primary key and so cannot be null. An unset time is therefore
  // stored as the text of the first instant of year 1.
  EXPECT_EQ(db_.QueryValue("SELECT business_day || ' ' || time_from FROM nomination WHERE direction = ''"),
            "0001-01-01T00:00:00.000Z 0001-01-01T00:00:00.000Z");
}

TEST_P(UpsertTest, UpdatesKeepCreatedAtAndIdAndKeysTellRowsApart) {
  ASSERT_TRUE(Store(Batch({Record("A", 1)})).has_value());
  const std::string first = db_.QueryValue("SELECT id || ' ' || created_at || ' ' || updated_at FROM nomination");
  // A new row gets the same instant in both columns, which lets the later check that updated_at is
  // greater show a real update.
  EXPECT_EQ(db_.QueryValue("SELECT created_at = updated_at FROM nomination"), "t");

  ASSERT_TRUE(Store(Batch({Record("A", 2), Record("B", 3)})).has_value());
  EXPECT_EQ(db_.QueryValue("SELECT count(*) FROM nomination"), "2");
  EXPECT_EQ(db_.QueryValue("SELECT flow FROM nomination WHERE direction = 'A'"), "2");
  // A timestamp printed by PostgreSQL contains a space itself, so "1 2021-06-14 10:00:00+01
  // 2021-06-14 10:00:00+01" has four. The last one lies inside updated_at and the one before it
  // separates the two timestamps, so cutting there leaves "1 2021-06-14 10:00:00+01", the id and
  // created_at.
  const std::string id_and_created = first.substr(0, first.rfind(' ', first.rfind(' ') - 1));
  EXPECT_TRUE(db_.QueryValue("SELECT id || ' ' || created_at || ' ' || updated_at FROM nomination WHERE direction = "
                             "'A'").starts_with(id_and_created));
  EXPECT_EQ(db_.QueryValue("SELECT updated_at > created_at FROM nomination WHERE direction = 'A'"), "t");

  // Two records with one key in a batch: the second one's values stay.
  ASSERT_TRUE(Store(Batch({Record("C", 4), Record("C", 5)})).has_value());
  // The upsert takes one row per statement, so the second record simply updates the row of the
  // first. A single INSERT with both rows would fail, as PostgreSQL does not let ON CONFLICT DO
  // UPDATE touch a row twice.
  EXPECT_EQ(db_.QueryValue("SELECT flow FROM nomination WHERE direction = 'C'"), "5");
}

TEST_P(UpsertTest, GivenTimesAreStoredToTheMicrosecond) {
  Nomination n = Record("A", 1);
  // 08:00 at two hours east of UTC is 06:00 UTC. timestamptz holds microseconds, and the expected
  // .123456 shows that the last 789 nanoseconds are cut off, since rounding would give .123457.
  n.CreatedAt = Time::Date(2021, 6, 1, 8, 0, 0, 123'456'789, Zone::Fixed("", 2 * 3600));
  ASSERT_TRUE(Store(Batch({n})).has_value());
  EXPECT_EQ(db_.QueryValue("SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US') FROM nomination"),
            "2021-06-01 06:00:00.123456");
}

TEST_P(UpsertTest, OneBadRecordRollsTheWholeBatchBack) {
  ASSERT_TRUE(Store(Batch({Record("A", 1)})).has_value());
  Nomination bad = Record("B", 2);
  bad.CreatedAt = Time::Date(0, 6, 1, 0, 0, 0, 0, Zone::Utc());  // year 0: out of PostgreSQL's range
  // The bad record sits in the middle on purpose: the update of A to 9 before it must be undone,
  // and C after it must not be written.
  auto failed = Store(Batch({Record("A", 9), bad, Record("C", 3)}));
  ASSERT_FALSE(failed.has_value());
  // One line, without the value of the parameter that failed.
  const std::string kError =
      "commit unexpectedly resulted in rollback: date/time field value out of range in parameter $1 (SQLSTATE 22008)";
  EXPECT_EQ(failed.error().message(), kError);
  EXPECT_EQ(Rows().find("|B|"), std::string::npos);
  EXPECT_EQ(Rows().find("|C|"), std::string::npos);
  EXPECT_EQ(db_.QueryValue("SELECT flow FROM nomination WHERE direction = 'A'"), "1");

  const std::string log = log_.Text();
  EXPECT_NE(log.find(nomination_sql::Upsert()), std::string::npos) << log;
  // The escape sequence resets the terminal colour. Finding it and the line break directly after
  // the SQLSTATE shows that nothing more was appended to the entry.
  EXPECT_NE(log.find("date/time field value out of range in parameter $1 (SQLSTATE 22008)\x1b[0m\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("0000-06-01"), std::string::npos) << log;
  // PostgreSQL's CONTEXT field can quote the value of the failing parameter, so it has to stay out
  // of the log altogether.
  EXPECT_EQ(log.find("CONTEXT"), std::string::npos) << log;
  EXPECT_EQ(log.find(db_.config().DbPassword), std::string::npos);

  // The connection went back to the pool in a usable state.
  ASSERT_TRUE(Store(Batch({Record("D", 4)})).has_value());
  // Only A from the first batch and D from the last one remain.
  EXPECT_EQ(db_.QueryValue("SELECT count(*) FROM nomination"), "2");
}

TEST_P(UpsertTest, SlowStatementsAreLoggedWithTheirText) {
  // A trigger makes exactly one record's upsert take a quarter of a second.
  db_.Exec("CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.flow = 99 THEN "
           "PERFORM pg_sleep(0.25); END IF; RETURN NEW; END $$");
  db_.Exec("CREATE TRIGGER slow_insert BEFORE INSERT ON nomination FOR EACH ROW EXECUTE FUNCTION slow_insert()");
  ASSERT_TRUE(Store(Batch({Record("A", 1), Record("B", 99), Record("C", 2)})).has_value());
  const std::string log = log_.Text();
  // The 250 ms sleep is above the 200 ms threshold. Exactly one entry is allowed, so record C,
  // which comes after the slow one, must not be charged with its delay.
  const size_t slow = log.find("SLOW SQL >= 200ms");
  ASSERT_NE(slow, std::string::npos) << log;
  EXPECT_EQ(log.find("SLOW SQL", slow + 1), std::string::npos) << log;
  EXPECT_NE(log.find(nomination_sql::Upsert(), slow), std::string::npos);
}

TEST_P(UpsertTest, MalformedBatchesWriteNothing) {
  // In turn: an object instead of an array, a text where a number belongs, an element that is not
  // an object, and text that is not JSON.
  for (const char* batch : {"{}", "[{\"flow\": \"high\"}]", "[1]", "not json"}) {
    EXPECT_FALSE(Store(batch).has_value()) << batch;
  }
  // A zero byte would silently cut the text short on its way to the server.
  Nomination zero_byte = Record("B", 2);
  // The length is given because construction from a plain literal would stop at the zero byte and
  // keep only "nul". The 8 counts three letters, the zero byte and four letters.
  zero_byte.PartyId = std::string("nul\0byte", 8);
  auto refused = Store(Batch({Record("A", 1), zero_byte}));
  ASSERT_FALSE(refused.has_value());
  // Records are counted from 0, so the second one is record 1. The valid record before it is not
  // written either.
  EXPECT_EQ(refused.error().message(), "record 1: party_id holds a zero byte, which the database cannot store");
  EXPECT_EQ(Rows(), "");
}

TEST_P(UpsertTest, LargeGeneratedBatchesFromConcurrentCallers) {
  std::vector<std::string> batches;
  size_t expected = 0;
  for (size_t interconnector = 0; interconnector < 4; ++interconnector) {
    auto sample = sample_nominations::GenerateResponse({.interconnector = interconnector, .slots = 96});
    expected += sample.nominations.size();
    batches.push_back(Batch(sample.nominations));
  }
  // Sized before the threads start, so each one writes its own element without a lock and the
  // vector never reallocates.
  std::vector<Status> results(batches.size());
  {
    // A jthread joins in its destructor, so closing this block waits for all callers. Only then is
    // it valid to read the results.
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < batches.size(); ++i) {
      callers.emplace_back([&, i] { results[i] = Store(batches[i]); });
    }
  }
  for (const Status& result : results) EXPECT_TRUE(result.has_value()) << result.error().message();
  // The sum matches only if no two generated records share a key, within a batch or between
  // batches, because a repeated key would update a row instead of adding one.
  EXPECT_EQ(db_.QueryValue("SELECT count(*) FROM nomination"), std::to_string(expected));
}

// A server restart or a terminated backend closes the pooled connections
// while they are idle: the next batches run on new connections, and none
// fails on a dead one.
TEST_P(UpsertTest, BatchesAfterTheServerClosedThePooledConnectionsSucceed) {
  std::string backends;
  {
    // All three sessions are held at once to force three separate connections. If each were
    // released before the next Acquire, the pool could hand out the same one again and the count
    // of 3 below would fail.
    std::vector<Session> sessions;
    for (int i = 0; i < 3; ++i) {
      auto session = database_->Acquire();
      ASSERT_TRUE(session.has_value()) << session.error().message();
      backends += (backends.empty() ? "" : ",") + std::to_string(PQbackendPID(session->connection()));
      sessions.push_back(std::move(*session));
    }
  }  // back in the pool, idle
  // Waits (up to 20 s each) until the backends have ended.
  EXPECT_EQ(db_.QueryValue("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 20000)) FROM "
                           "pg_stat_activity WHERE pid IN (" + backends + ")"),
            "3");

  for (const char* direction : {"A", "B", "C"}) {
    Status stored = Store(Batch({Record(direction, 1)}));
    EXPECT_TRUE(stored.has_value()) << direction << ": " << stored.error().message();
  }
  EXPECT_EQ(db_.QueryValue("SELECT count(*) FROM nomination"), "3");
  // A retry that hid a failed statement would still leave its entry, so the empty log shows that
  // no batch was tried on a closed connection first.
  EXPECT_EQ(log_.Text(), "");  // no statement failed
  // What the pool hands out now is a new backend.
  auto session = database_->Acquire();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  const std::string pid = std::to_string(PQbackendPID(session->connection()));
  // The added commas make whole numbers match: with backends "1234,567", a new pid of 34 is not
  // found as ",34,", though a plain search would find it inside 1234.
  EXPECT_EQ(("," + backends + ",").find("," + pid + ","), std::string::npos) << pid << " in " << backends;
}

INSTANTIATE_TEST_SUITE_P(Sending, UpsertTest,
                         ::testing::Values(NominationModel::Sending::kPipeline, NominationModel::Sending::kRoundTrips),
                         [](const auto& info) {
                           // The returned text becomes the end of each test's name, as in
                           // Sending/UpsertTest.StoresValuesExactly/Pipeline. GoogleTest accepts
                           // only letters, digits and underscores here.
                           return info.param == NominationModel::Sending::kPipeline ? "Pipeline" : "RoundTrips";
                         });

// TCP keep-alive notices a server that vanished without closing the
// connection within minutes, not after the system's two hours.
#ifdef _WIN32
// Windows' numbers of the options (ws2ipdef.h of newer SDKs than mingw-w64's).
constexpr int TCP_KEEPIDLE = 3;
constexpr int TCP_KEEPCNT = 16;
constexpr int TCP_KEEPINTVL = 17;
#endif
TEST(Database, ConnectionsProbeAQuietServerWithinMinutes) {
  TestDatabase db;
  auto database = db.Open(2);
  ASSERT_NE(database, nullptr);
  auto session = database->Acquire();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  const testing::TestSocket socket = PQsocket(session->connection());
  auto option = [socket](int level, int name) {
    // Starting from 0 matters when fewer bytes than an int are written, because the rest would
    // otherwise hold leftover stack contents.
    int value = 0;  // wine writes one byte of a BOOL option
    testing::TestSocketLength size = sizeof value;
    EXPECT_EQ(::getsockopt(socket, level, name, reinterpret_cast<char*>(&value), &size), 0);
    return value;
  };
  // Compared with 0 and not with 1, as a system may report an enabled option as any other number.
  EXPECT_NE(option(SOL_SOCKET, SO_KEEPALIVE), 0);
#ifdef _WIN32
  GTEST_SKIP() << "wine 8 does not answer getsockopt for TCP_KEEPALIVE, TCP_KEEPINTVL and TCP_KEEPCNT";
#endif
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = option(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GT(interval, 0);
  // A silent peer is given up after the idle time plus one interval per unanswered probe. For
  // example, 60 seconds idle and 5 probes 10 seconds apart make 110 seconds, within the limit of
  // 300.
  EXPECT_LE(idle + interval * probes, 5 * 60) << idle << " + " << interval << " * " << probes << " seconds";
}

// A long-lived session outside the pool: its statements are cut off, and
// the server too probes it, so that the locks of a client host that
// vanished are freed within minutes.
TEST(Database, AConnectionOutsideThePoolHasItsTimeoutsOnTheServer) {
  TestDatabase db;
  auto database = db.Open(2);
  ASSERT_NE(database, nullptr);
  auto connection = database->ConnectOutsidePool(3 * kSecond, 1500 * kMillisecond);
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  auto setting = [&connection](const char* name) {
    pg::ResultPtr result(PQexec(connection->get(), fmt::format("SELECT current_setting('{}')", name).c_str()));
    EXPECT_TRUE(pg::Succeeded(result.get())) << pg::ErrorText(result.get(), connection->get());
    // The server prints statement_timeout with the largest unit that divides it evenly, and stoi
    // stops at the first letter. 1500 ms reads "1500ms" and gives 1500, but 2000 ms would read
    // "2s" and give 2, so keep a value that is not a whole number of seconds.
    return std::stoi(PQgetvalue(result.get(), 0, 0));
  };
  EXPECT_EQ(setting("statement_timeout"), 1500);
  const int idle = setting("tcp_keepalives_idle");
  const int interval = setting("tcp_keepalives_interval");
  const int probes = setting("tcp_keepalives_count");
  EXPECT_GT(interval, 0);
  EXPECT_LE(idle + interval * probes, 5 * 60) << idle << " + " << interval << " * " << probes << " seconds";
}

// Every error text and log entry is one line, never with parameter values
// or the rows they would make.
TEST(Database, ErrorsAreOneLineWithoutParameterValues) {
  TestDatabase db;
  // Each column brings a rule that one of the cases breaks: the range of a timestamp, the syntax
  // of a bigint, a unique key, a length limit, a check and a numeric precision.
  db.Exec("CREATE TABLE t (a timestamptz, b bigint PRIMARY KEY, c varchar(3) CHECK (c <> 'zz'), d numeric(4,2))");
  CapturedLog log;
  auto database = db.Open(log.fd());
  ASSERT_NE(database, nullptr);
  auto session = database->Acquire();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  // This row takes key 1 for the duplicate case. The cases aimed at other rules avoid that key, so
  // each insert breaks just one rule.
  ASSERT_TRUE(session->Execute("INSERT INTO t VALUES (now(), 1, 'x', 1)").has_value());

  struct Case {
    std::vector<const char*> parameters;  // a, b, c, d
    const char* error;
  };
  // The line break in "secret\n42" would split the message if the value were quoted in it. For d,
  // numeric(4,2) leaves two digits before the point, so 123 overflows.
  const Case cases[] = {
      {{"0000-06-01 00:00:00+00", "2", "x", "1"},
       "date/time field value out of range in parameter $1 (SQLSTATE 22008)"},
      {{"2021-01-01", "secret\n42", "x", "1"}, "invalid input syntax for type bigint in parameter $2 (SQLSTATE 22P02)"},
      {{"2021-01-01", "2", "toolong", "1"}, "value too long for type character varying(3) (SQLSTATE 22001)"},
      {{"2021-01-01", "2", "x", "123"},
       "numeric field overflow: A field with precision 4, scale 2 must round to an absolute value less than 10^2 "
       "(SQLSTATE 22003)"},
      {{"2021-01-01", "2", "zz", "1"}, "new row for relation \"t\" violates check constraint \"t_c_check\" (SQLSTATE 23514)"},
      {{"2021-01-01", "1", "x", "1"}, "duplicate key value violates unique constraint \"t_pkey\" (SQLSTATE 23505)"},
  };
  for (const Case& c : cases) {
    auto failed = session->Execute("INSERT INTO t VALUES ($1, $2, $3, $4)", c.parameters);
    ASSERT_FALSE(failed.has_value()) << c.error;
    EXPECT_EQ(failed.error().message(), c.error);
  }
  const std::string text = log.Text();
  // Besides the values, this rules out the detail line of a duplicate key, the context and the
  // severity prefix. A value added here must not occur in the statement or an SQLSTATE: "22", for
  // instance, would match 22008.
  for (const char* value : {"0000-06-01", "secret", "toolong", "123", "zz", "Key (", "CONTEXT", "ERROR:"}) {
    EXPECT_EQ(text.find(value), std::string::npos) << value << " in " << text;
  }

  // libpq's own messages lose their hint lines.
  Config closed_port = db.config();
  closed_port.DbPort = 1;
  auto refused = ConnectToDb(closed_port, {.log_fd = log.fd()});
  ASSERT_FALSE(refused.has_value());
#ifdef _WIN32
  // libpq on Windows adds the Winsock error number.
  constexpr std::string_view kRefused = "port 1 failed: Connection refused (0x0000274D/10061)";
#else
  constexpr std::string_view kRefused = "port 1 failed: Connection refused";
#endif
  // Only the end is compared, since the start names the host and address. It also proves that no
  // hint line follows the reason.
  EXPECT_TRUE(refused.error().message().ends_with(kRefused)) << refused.error().message();

  // Runs on another connection and waits up to 20 seconds for the backend to end, so that the next
  // statement surely meets a closed connection.
  db.Exec("SELECT pg_terminate_backend(" + std::to_string(PQbackendPID(session->connection())) + ", 20000)");
  auto lost = session->Execute("SELECT 1");
  ASSERT_FALSE(lost.has_value());
  const std::string& message = lost.error().message();
  // Which text appears depends on whether libpq gets to read the server's parting message before
  // it notices the closed socket, so both are accepted.
  EXPECT_TRUE(message == "server closed the connection unexpectedly" ||
              message == "terminating connection due to administrator command (SQLSTATE 57P01)")
      << message;
}

}  // namespace
}  // namespace zentiq
