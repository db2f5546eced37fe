// Upsert cost of one batch against a real PostgreSQL server, three ways:
// one round trip per statement, libpq pipeline mode (what the store does),
// and the physical reference of COPY into a temporary table followed by one
// INSERT ... SELECT ... ON CONFLICT.
//
// Run beside a throwaway server:
//   scripts/with-test-postgres build/release/bench/etl/store_bench
// Every run upserts a batch whose rows already exist (the hourly steady
// state: the same window is requested again), and the median of several
// runs is reported.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/config.h"
#include "bench_support.h"
#include "etl/transformation/nomination_json.h"
#include "etl/loading/nomination_sql.h"
#include "etl/loading/nomination_store.h"
#include "sample_nominations/sample_nominations.h"
#include "etl/loading/pg.h"

namespace zentiq {
namespace {

using bench::Check;


// `count` records with distinct keys, taken from generated responses.
std::vector<Nomination> Records(size_t count) {
  std::vector<Nomination> records;
  // 22:00 UTC in June is midnight Central European Summer Time, so each generated day begins on a
  // local day boundary.
  Time day = Time::Date(2021, 6, 14, 22, 0, 0, 0, Zone::Utc());
  // Seed and day advance together and four interconnectors share each day, so no pair of day and
  // interconnector repeats. Repeated keys would matter to the COPY path: PostgreSQL rejects a
  // single INSERT ... ON CONFLICT DO UPDATE that touches one row twice.
  for (uint64_t seed = 1; records.size() < count; ++seed, day = day.AddDate(0, 0, 1)) {
    for (size_t ic = 0; ic < 4 && records.size() < count; ++ic) {
      auto sample = sample_nominations::GenerateResponse(
          {.interconnector = ic, .business_day = day, .seed = seed, .variations = false});
      for (auto& n : sample.nominations) {
        // The count may be reached in the middle of a response; the rest of that response is
        // dropped and both outer loops end on the same condition.
        if (records.size() == count) break;
        records.push_back(std::move(n));
      }
    }
  }
  return records;
}

// One COPY text-format field.
void AppendCopyField(std::string& row, std::string_view text) {
  // Tab separates fields and newline ends a row in this format, so either one left raw would split
  // the value. Escaping the backslash also keeps a literal \N from being read as NULL. An empty
  // text adds nothing and arrives as an empty string.
  for (char c : text) {
    switch (c) {
      case '\\': row += "\\\\"; break;
      case '\t': row += "\\t"; break;
      case '\n': row += "\\n"; break;
      case '\r': row += "\\r"; break;
      default: row += c;
    }
  }
}

std::string CopyRows(const std::vector<Nomination>& records) {
  const std::string now = "2026-01-01 00:00:00+00";
  std::string rows;
  for (const Nomination& n : records) {
    // COPY assigns values by position, so these 17 entries must stay in the order of kColumns; a
    // change to one list needs the same change in the other.
    const std::string fields[] = {now,
                                  now,
                                  n.BusinessDay.Value(),
                                  std::to_string(n.InterconnectorDirectionAId),
                                  n.InterconnectorDirectionAShortName,
                                  std::to_string(n.InterconnectorDirectionBId),
                                  n.InterconnectorDirectionBShortName,
                                  n.TimeFrom.Value(),
                                  std::to_string(n.Duration),
                                  fmt::format("{}", n.AggregatedValueDirA),
                                  fmt::format("{}", n.AggregatedValueDirB),
                                  fmt::format("{}", n.Flow),
                                  n.Direction,
                                  fmt::format("{}", n.EprogramCustomer),
                                  fmt::format("{}", n.EprogramBritned),
                                  n.UseSpecSol ? "t" : "f",
                                  n.PartyId};
    for (size_t i = 0; i < std::size(fields); ++i) {
      if (i > 0) rows += '\t';
      AppendCopyField(rows, fields[i]);
    }
    rows += '\n';
  }
  return rows;
}

// Serves as the COPY column list, the INSERT target and the SELECT list, which keeps the three
// aligned. The id column is left out, so the target table has to supply it.
constexpr char kColumns[] =
    "created_at,updated_at,business_day,interconnector_direction_a_id,interconnector_direction_a_short_name,"
    "interconnector_direction_b_id,interconnector_direction_b_short_name,time_from,duration,aggregated_value_dir_a,"
    "aggregated_value_dir_b,flow,direction,eprogram_customer,eprogram_britned,use_spec_sol,party_id";

Status CopyThenInsert(Database& database, const std::string& rows) {
  // All statements share this session, because the transaction and the temporary table belong to
  // one connection.
  auto session = database.Acquire();
  if (!session) return Fail(session.error());
  PGconn* conn = session->connection();
  if (auto r = session->Execute("BEGIN"); !r) return Fail(r.error());
  // Later runs on the same connection find the table already there, emptied by the previous
  // COMMIT. LIKE copies NOT NULL constraints but no defaults, so a required id would reject rows
  // that carry none; hence the drop that follows.
  if (auto r = session->Execute("CREATE TEMP TABLE IF NOT EXISTS nomination_load (LIKE nomination) ON COMMIT DELETE ROWS");
      !r) {
    return Fail(r.error());
  }
  (void)session->Execute("ALTER TABLE nomination_load DROP COLUMN IF EXISTS id");
  pg::ResultPtr copy(PQexec(conn, fmt::format("COPY nomination_load ({}) FROM STDIN", kColumns).c_str()));
  if (PQresultStatus(copy.get()) != PGRES_COPY_IN) return Fail(pg::ErrorText(copy.get(), conn));
  // The length is passed as an int, so the text of one batch must stay below 2 GiB. A null message
  // to PQputCopyEnd ends the copy normally, while a text there would make it fail.
  if (PQputCopyData(conn, rows.data(), static_cast<int>(rows.size())) != 1 || PQputCopyEnd(conn, nullptr) != 1) {
    return Fail(pg::ErrorText(nullptr, conn));
  }
  // The server's verdict on the rows comes only after the end of the data, so a malformed row
  // shows up here and not in PQputCopyData.
  pg::ResultPtr copied(PQgetResult(conn));
  if (!pg::Succeeded(copied.get())) return Fail(pg::ErrorText(copied.get(), conn));
  // libpq accepts no new command until PQgetResult has returned null.
  while (pg::ResultPtr(PQgetResult(conn)) != nullptr) {
  }
  const std::string upsert = nomination_sql::Upsert();
  // Taking the clause from the store's own statement makes both ways resolve conflicts alike. The
  // match includes the leading space, which separates the clause from the table name below.
  // Without a match, substr throws std::out_of_range.
  const std::string on_conflict = upsert.substr(upsert.find(" ON CONFLICT"));
  if (auto r = session->Execute(
          fmt::format("INSERT INTO nomination ({0}) SELECT {0} FROM nomination_load{1}", kColumns, on_conflict));
      !r) {
    return Fail(r.error());
  }
  if (auto r = session->Execute("COMMIT"); !r) return Fail(r.error());
  return {};
}

// Takes the element at runs / 2 after sorting, the true middle for odd counts: index 25 of 51,
// index 3 of 7. At least one run is required, since an empty list has no middle.
template <typename Run>
double MedianMilliseconds(int runs, Run run) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto started = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int Main() {
  // PostgreSQL cannot drop the database a session is connected to, so the setup goes through the
  // maintenance database.
  Config admin = bench::TestServerConfig("postgres");
  if (admin.DbHost.empty()) {
    std::fprintf(stderr, "run beside a server: scripts/with-test-postgres %s\n", "build/release/bench/etl/store_bench");
    return 2;
  }
  {
    auto db = Check(ConnectToDb(admin), "connect");
    auto session = Check(db->Acquire(), "acquire");
    (void)session.Execute("DROP DATABASE IF EXISTS zentiq_bench WITH (FORCE)");
    Check(session.Execute("CREATE DATABASE zentiq_bench"), "create database");
  }
  Config config = admin;
  config.DbName = "zentiq_bench";
  auto database = Check(ConnectToDb(config), "connect");
  Check(CreateAllRawTables(*database), "create table");

  std::printf("%-8s %14s %14s %14s %12s %12s\n", "records", "round trips", "pipeline", "COPY+INSERT", "rt/pipe",
              "pipe/copy");
  for (size_t count : {size_t{100}, size_t{10'000}}) {
    const auto records = Records(count);
    // Both inputs are built before any timing starts. Create still has to decode the JSON inside
    // its timed runs, whereas the COPY text is ready to send.
    const std::string batch = WriteNominationsJson(records).value();
    const std::string rows = CopyRows(records);
    const int runs = count <= 100 ? 51 : 7;
    NominationModel round_trips(NominationModel::Sending::kRoundTrips);
    NominationModel pipeline(NominationModel::Sending::kPipeline);
    // Untimed, so that every timed run below meets existing rows and takes the conflict path.
    Check(pipeline.Create(batch, *database), "first insert");

    const double rt = MedianMilliseconds(runs, [&] { Check(round_trips.Create(batch, *database), "round trips"); });
    const double pipe = MedianMilliseconds(runs, [&] { Check(pipeline.Create(batch, *database), "pipeline"); });
    const double copy = MedianMilliseconds(runs, [&] { Check(CopyThenInsert(*database, rows), "copy"); });
    // Ratios above 1 favour the way named second: 30 ms, 10 ms and 4 ms would print 3.00x and
    // 2.50x.
    std::printf("%-8zu %11.2f ms %11.2f ms %11.2f ms %11.2fx %11.2fx\n", count, rt, pipe, copy, rt / pipe,
                pipe / copy);
  }
  return 0;
}

}  // namespace
}  // namespace zentiq

int main() { return zentiq::Main(); }
