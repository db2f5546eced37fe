/*
 * Brings the nomination table into line with the model and loads JSON batches into it.
 * ConnectToDb() opens the pool and proves it with a query, and CreateAllRawTables() creates the
 * table or alters columns that differ. NominationModel::Create() parses and checks a batch, leases
 * a session, prepares the upsert on it and then runs one transaction, either a statement at a time
 * or in libpq's pipeline mode. Both ways execute the upsert by its prepared name, so preparing has
 * to come first, and both roll the whole batch back when a record fails.
 */
#include "etl/loading/nomination_store.h"

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/civil_days.h"
#include "etl/record/nomination.h"
#include "etl/transformation/nomination_json.h"
#include "etl/loading/nomination_sql.h"
#include "etl/loading/pg.h"

namespace zentiq {
namespace {

constexpr char kUpsertName[] = "zentiq_nomination_upsert";
// Statements sent before the results so far are read back: keeps both
// directions' socket buffers from filling up while nobody reads them.
constexpr size_t kPipelineChunk = 256;

// NaN and the infinities are spelled as PostgreSQL reads them. Other values get the shortest text
// that reads back as the same double, such as 0.1; that takes at most 24 characters, so the buffer
// cannot run out.
std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, end);
}

// "2006-01-02 15:04:05.999999+01:00": the clock of the value's own zone, to
// the microsecond (finer parts are cut off).
std::string FormatTimestamp(const Time& time) {
  const civil_days::Reading c = civil_days::Read(time);
  // The sign is written separately because the hours alone can lose it: -1800 seconds must become
  // -00:30, and its hour part is 0.
  const int offset = c.offset_seconds < 0 ? -c.offset_seconds : c.offset_seconds;
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", c.year, c.month, c.day,
                                 c.hour, c.minute, c.second, c.nanosecond / 1000, c.offset_seconds < 0 ? '-' : '+',
                                 offset / 3600, offset / 60 % 60);
  // Seconds are added only for zones that have them: an offset of -75 gives -00:01:15.
  if (offset % 60 != 0) text += fmt::format(":{:02}", offset % 60);
  return text;
}

// The 17 parameters of the upsert, as text.
struct UpsertParameters {
  // texts[i] is parameter $i+1 of the upsert. The pointers refer to these strings, so the object
  // must outlive the call that sends them, and a copy would still point into the original.
  std::array<std::string, 17> texts;
  std::vector<const char*> pointers;

  UpsertParameters(const Nomination& n, const Time& now) {
    // A record without its own times gets `now`, which the caller reads once, so such records of
    // one batch share the same instant.
    texts = {FormatTimestamp(n.CreatedAt.IsZero() ? now : n.CreatedAt),
             FormatTimestamp(n.UpdatedAt.IsZero() ? now : n.UpdatedAt),
             n.BusinessDay.Value(),
             std::to_string(n.InterconnectorDirectionAId),
             n.InterconnectorDirectionAShortName,
             std::to_string(n.InterconnectorDirectionBId),
             n.InterconnectorDirectionBShortName,
             n.TimeFrom.Value(),
             std::to_string(n.Duration),
             FormatFloat(n.AggregatedValueDirA),
             FormatFloat(n.AggregatedValueDirB),
             FormatFloat(n.Flow),
             n.Direction,
             FormatFloat(n.EprogramCustomer),
             FormatFloat(n.EprogramBritned),
             n.UseSpecSol ? "true" : "false",
             n.PartyId};
    // Taken only after the texts are final, since assigning to a string can move its characters.
    for (const auto& text : texts) pointers.push_back(text.c_str());
  }
};

// Statement parameters travel as C strings: a zero byte would cut a text
// short without anyone noticing. PostgreSQL's text cannot hold one anyway.
Status CheckTexts(const std::vector<Nomination>& records) {
  for (size_t i = 0; i < records.size(); ++i) {
    const Nomination& n = records[i];
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"interconnector_direction_a_short_name", &n.InterconnectorDirectionAShortName},
        {"interconnector_direction_b_short_name", &n.InterconnectorDirectionBShortName},
        {"direction", &n.Direction},
        {"party_id", &n.PartyId}};
    for (const auto& [column, text] : texts) {
      if (text->find('\0') != std::string::npos) {
        // The record number is the index in the batch, counted from 0.
        return Failf("record {}: {} holds a zero byte, which the database cannot store", i, column);
      }
    }
  }
  return {};
}

// Wraps the error of a failed upsert; errors of BEGIN and COMMIT are passed on without this
// prefix.
Error RolledBack(std::string_view cause) {
  return Error(fmt::format("commit unexpectedly resulted in rollback: {}", cause));
}

// Ends a transaction that failed part-way, so the connection can be reused.
void RollBack(Session& session) {
  // The outcome can be ignored: if the rollback fails, the connection is not idle, and
  // Database::Release closes it instead of pooling it.
  if (PQtransactionStatus(session.connection()) != PQTRANS_IDLE) (void)session.Execute("ROLLBACK");
}

// Waits for each result before sending the next record, so the first failure ends the batch.
// Records are separate statements, so two with the same key are allowed in one batch, and the
// later one overwrites the earlier.
Status UpsertByRoundTrips(Session& session, const std::vector<Nomination>& records, const Time& now) {
  if (auto begun = session.Execute("BEGIN"); !begun) return Fail(begun.error());
  for (const Nomination& record : records) {
    const UpsertParameters parameters(record, now);
    if (auto done = session.ExecutePrepared(kUpsertName, nomination_sql::Upsert(), parameters.pointers); !done) {
      RollBack(session);
      return Fail(RolledBack(done.error().message()));
    }
  }
  if (auto committed = session.Execute("COMMIT"); !committed) {
    RollBack(session);
    return Fail(committed.error());
  }
  return {};
}

// Pipeline mode: BEGIN, every upsert and COMMIT go out without waiting for
// each other's results; the server stops at the first failing statement and
// skips the rest up to the sync, so a failure leaves the transaction open
// in its failed state, and it is rolled back here.
class PipelinedUpsert {
 public:
  PipelinedUpsert(Session& session) : session_(session), connection_(session.connection()) {}

  // Separates two kinds of failure: `sent` fails when libpq or the connection does, while an error
  // reported by a statement is kept in first_error_ and looked at only after the results have been
  // read. The object serves one run, as its state is not reset.
  Status Run(const std::vector<Nomination>& records, const Time& now) {
    if (PQenterPipelineMode(connection_) != 1) return Fail(pg::ErrorText(nullptr, connection_));
    Status sent = Send(records, now);
    if (sent && PQpipelineSync(connection_) != 1) sent = Fail(pg::ErrorText(nullptr, connection_));
    if (sent) sent = ReadUntilSync();
    // Must come before any rollback, because Execute() cannot run in pipeline mode. libpq refuses
    // to leave the mode while results are outstanding; the connection then keeps its pipeline
    // status, and Database::Release closes it.
    PQexitPipelineMode(connection_);

    if (!sent) {
      RollBack(session_);
      return sent;
    }
    if (first_error_) {
      // Pipelined results do not pass through Session::Finish, so failures are logged here and
      // slow statements in ReadPending().
      session_.log().Failed(*first_error_, failed_after_, *failed_statement_);
      RollBack(session_);
      // Comparing addresses is enough: Upsert() returns the same static string on every call, and
      // pending_ holds its address.
      return Fail(failed_statement_ == &nomination_sql::Upsert() ? RolledBack(*first_error_) : Error(*first_error_));
    }
    return {};
  }

 private:
  Status Send(const std::vector<Nomination>& records, const Time& now) {
    if (!SendStatement("BEGIN", kBegin)) return Fail(pg::ErrorText(nullptr, connection_));
    for (size_t i = 0; i < records.size(); ++i) {
      // May go out of scope after the send, since libpq copies the parameters into its output
      // buffer.
      const UpsertParameters parameters(records[i], now);
      if (PQsendQueryPrepared(connection_, kUpsertName, 17, parameters.pointers.data(), nullptr, nullptr, 0) != 1) {
        return Fail(pg::ErrorText(nullptr, connection_));
      }
      pending_.push_back(&nomination_sql::Upsert());
      // The server holds results back until asked to flush: asking after
      // every statement lets each result arrive when its statement is done.
      if (PQsendFlushRequest(connection_) != 1) return Fail(pg::ErrorText(nullptr, connection_));
      // BEGIN counts too. With 300 records, the first read takes BEGIN and 255 upserts; the other
      // 45 and COMMIT are read by ReadUntilSync(). A statement error does not stop the sending:
      // later statements simply come back as aborted.
      if (pending_.size() >= kPipelineChunk) {
        if (PQflush(connection_) != 0) return Fail(pg::ErrorText(nullptr, connection_));
        if (auto read = ReadPending(); !read) return read;
      }
    }
    if (!SendStatement("COMMIT", kCommit)) return Fail(pg::ErrorText(nullptr, connection_));
    return {};
  }

  // Keeps the address of `name` until its result is read, so the string must live that long;
  // kBegin and kCommit are static for this.
  bool SendStatement(const char* sql, const std::string& name) {
    if (PQsendQueryParams(connection_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) return false;
    pending_.push_back(&name);
    return PQsendFlushRequest(connection_) == 1;
  }

  // Reads one result per statement sent so far. The server runs the
  // statements one after another, so the time between two results is what
  // the later statement took; that is what the slow-statement log sees.
  Status ReadPending() {
    auto previous = std::chrono::steady_clock::now();
    for (const std::string* statement : pending_) {
      pg::ResultPtr result(PQgetResult(connection_));
      // A null in place of a statement's first result means that none will come, so the run fails
      // as a whole.
      if (result == nullptr) return Fail(pg::ErrorText(nullptr, connection_));
      const auto arrived = std::chrono::steady_clock::now();
      const Duration took = std::chrono::duration_cast<Duration>(arrived - previous);
      previous = arrived;
      const ExecStatusType status = PQresultStatus(result.get());
      // Only the first error is kept. If the third upsert fails, those after it are reported as
      // PGRES_PIPELINE_ABORTED, which is a consequence and is neither recorded nor timed.
      if (status != PGRES_COMMAND_OK && status != PGRES_PIPELINE_ABORTED && !first_error_) {
        first_error_ = pg::ErrorText(result.get(), connection_);
        failed_statement_ = statement;
        failed_after_ = took;
      } else if (status == PGRES_COMMAND_OK) {
        session_.log().IfSlow(took, *statement);
      }
      // Each statement's results end with a null result.
      while (pg::ResultPtr(PQgetResult(connection_)) != nullptr) {
      }
    }
    pending_.clear();
    return {};
  }

  Status ReadUntilSync() {
    if (auto read = ReadPending(); !read) return read;
    // The sync point gives a result of its own, after the null that ends COMMIT's results, and no
    // null follows it.
    pg::ResultPtr sync(PQgetResult(connection_));
    if (sync == nullptr || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      return Fail(pg::ErrorText(sync.get(), connection_));
    }
    return {};
  }

  static inline const std::string kBegin = "BEGIN";
  static inline const std::string kCommit = "COMMIT";

  Session& session_;
  PGconn* connection_;
  // Statements sent but not yet read, oldest first; results arrive in this order.
  std::vector<const std::string*> pending_;
  // Set together with the two fields below, at the first failing statement.
  std::optional<std::string> first_error_;
  const std::string* failed_statement_ = nullptr;
  Duration failed_after_{0};
};

// A column as information_schema.columns describes it; an empty optional stands for SQL NULL.
struct ExistingColumn {
  std::string data_type;
  bool has_length = false;
  std::optional<int> numeric_precision;
  std::optional<int> numeric_scale;
  std::optional<int> datetime_precision;
};

std::optional<int> IntegerOrNull(const PGresult* result, int row, int column) {
  // PQgetvalue gives an empty string for NULL, which atoi would turn into 0, a valid numeric
  // scale.
  if (PQgetisnull(result, row, column)) return std::nullopt;
  return std::atoi(PQgetvalue(result, row, column));
}

// Whether an existing column holds what the model's column type describes.
bool MatchesModel(const ExistingColumn& column, std::string_view model_type) {
  // An upper-case BIGINT may be followed by an identity clause, so only the base type is compared.
  if (model_type.starts_with("BIGINT") || model_type == "bigint") return column.data_type == "bigint";
  if (model_type == "text") return column.data_type == "text" && !column.has_length;
  if (model_type == "boolean") return column.data_type == "boolean";
  if (model_type == "timestamptz") {
    // timestamptz(3) reports 3 and does not match; a missing precision counts as 6, PostgreSQL's
    // default.
    return column.data_type == "timestamp with time zone" && column.datetime_precision.value_or(6) == 6;
  }
  if (model_type == "decimal") {
    // A plain numeric reports neither precision nor scale, whereas numeric(10,2) reports both and
    // is altered.
    return column.data_type == "numeric" && !column.numeric_precision && !column.numeric_scale;
  }
  // A type without a branch above never matches, so its column would be altered on every run: a
  // new model type needs a branch here.
  return false;
}

}  // namespace

Result<std::shared_ptr<Database>> ConnectToDb(const Config& config, Database::Options options) {
  auto database = Database::Open(
      ConnectionSettings{config.DbHost, config.DbUser, config.DbPassword, config.DbName, config.DbPort}, options);
  if (!database) return Failf("failed to connect to db error: {}", database.error().message());
  // Open() only checks the settings; this makes the first real connection, which goes back to the
  // pool on return for later callers.
  auto session = (*database)->Acquire();
  if (!session) return Fail(session.error());
  if (auto now = session->Execute("SELECT NOW()"); !now) return Fail(now.error());
  return *database;
}

// Statements run without a surrounding transaction, so a failure keeps the changes made before it.
// Running it again is possible, since columns that already match are skipped.
Status CreateAllRawTables(Database& database) {
  auto session = database.Acquire();
  if (!session) return Fail(session.error());
  const std::string& table = NominationTableName();

  auto exists = session->Execute(nomination_sql::kTableExists, {table.c_str(), "BASE TABLE"});
  if (!exists) return Fail(exists.error());
  // count(*) yields exactly one row, so row 0 exists; its value arrives as text.
  if (std::string_view(PQgetvalue(exists->get(), 0, 0)) == "0") {
    if (auto created = session->Execute(nomination_sql::CreateTable()); !created) return Fail(created.error());
    return {};
  }

  auto columns = session->Execute(nomination_sql::kTableColumns, {table.c_str()});
  if (!columns) return Fail(columns.error());
  std::map<std::string, ExistingColumn, std::less<>> existing;
  const PGresult* rows = columns->get();
  for (int row = 0; row < PQntuples(rows); ++row) {
    // The indexes follow the SELECT list of kTableColumns, so the two must change together;
    // is_nullable, at index 1, is not read.
    existing[PQgetvalue(rows, row, 0)] = ExistingColumn{
        .data_type = PQgetvalue(rows, row, 2),
        .has_length = !PQgetisnull(rows, row, 3),
        .numeric_precision = IntegerOrNull(rows, row, 4),
        .numeric_scale = IntegerOrNull(rows, row, 5),
        .datetime_precision = IntegerOrNull(rows, row, 6),
    };
  }

  // Goes through the model's columns only: extra columns in the table are left alone, and the
  // primary key is not compared.
  for (size_t i = 0; i < kNominationFieldCount; ++i) {
    const std::string& column = NominationColumnNames()[i];
    const std::string_view type = kNominationFields[i].column_type;
    const auto found = existing.find(column);
    std::string alter;
    if (found == existing.end()) {
      alter = nomination_sql::AddColumn(column, type);
    } else if (!MatchesModel(found->second, type)) {
      // An identity clause cannot follow ALTER COLUMN ... TYPE: change the type only.
      alter = nomination_sql::AlterColumnType(column, type.starts_with("BIGINT") ? "bigint" : type);
    } else {
      continue;
    }
    if (auto altered = session->Execute(alter); !altered) return Fail(altered.error());
  }
  return {};
}

Status NominationModel::Create(std::string_view batch, Database& database) {
  // Parsing and checking come before Acquire(), so a bad batch neither waits for a connection nor
  // starts a transaction.
  auto records = ReadNominationsJson(batch);
  if (!records) return Fail(records.error());
  if (auto valid = CheckTexts(*records); !valid) return valid;

  auto session = database.Acquire();
  if (!session) return Fail(session.error());
  // Does nothing if this pooled connection has prepared the statement before. It has to happen
  // outside pipeline mode, where libpq does not allow the blocking PQprepare.
  if (auto prepared = session->Prepare(kUpsertName, nomination_sql::Upsert()); !prepared) return prepared;

  const Time now = Time::Now();
  if (sending_ == Sending::kRoundTrips) return UpsertByRoundTrips(*session, *records, now);
  return PipelinedUpsert(*session).Run(*records, now);
}

}  // namespace zentiq
