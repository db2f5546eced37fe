// The nomination store: connecting to PostgreSQL, creating the table
// `nomination`, and storing one JSON batch of nominations per transaction.
//
// Thread safety: every function may be called from several threads at once
// with the same Database; each Create runs its own transaction on its own
// pooled connection. Everything here blocks on the database.
#pragma once

#include <memory>
#include <string_view>

#include "app/config.h"
#include "core/error.h"
#include "etl/loading/database.h"

namespace zentiq {

// Opens the database handle for the connection settings of `config` (host,
// user, password, name and port) and checks it with "SELECT NOW()".
// Errors: "failed to connect to db error: <reason>" for settings that cannot
// be used at all; otherwise the error of the check (server unreachable,
// authentication failed, database missing).
Result<std::shared_ptr<Database>> ConnectToDb(const Config& config,
                                              Database::Options options = Database::Options{});

// Creates the table `nomination` when it is missing; on an existing table,
// adds missing columns and changes columns whose type differs from the
// model. A table made here needs no change, so a restart issues no ALTER.
// Gives the first database error.
Status CreateAllRawTables(Database& database);

// A stored record type.
class Model {
 public:
  virtual ~Model() = default;
  // Stores the JSON array `batch` of records in one transaction.
  virtual Status Create(std::string_view batch, Database& database) = 0;
};

// The nomination model: Create upserts each record of the batch with one
// prepared statement, in array order, in one transaction. CreatedAt and
// UpdatedAt that are zero become the current local time. When any upsert
// fails, the whole batch is rolled back and the error names the first
// failing statement's cause:
//   commit unexpectedly resulted in rollback: <PostgreSQL's message>
// A batch that is not a JSON array of records fails with the decoder's error
// before anything is sent, and so does a text holding a zero byte:
//   record <index>: <column> holds a zero byte, which the database cannot store
class NominationModel : public Model {
 public:
  enum class Sending {
    kPipeline,    // every statement of the batch in libpq pipeline mode
    kRoundTrips,  // one round trip per statement (for comparison)
  };
  explicit NominationModel(Sending sending = Sending::kPipeline) : sending_(sending) {}

  Status Create(std::string_view batch, Database& database) override;

 private:
  Sending sending_;
};

}  // namespace zentiq
