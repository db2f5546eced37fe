// Owners of libpq's connection and result handles, declared without
// libpq's header so that headers above the store do not pull it in.
//
// Ownership: a ConnectionPtr closes its connection (PQfinish), a ResultPtr
// frees its result (PQclear), when destroyed.
//
// Thread safety: a handle is used by one thread at a time.
#pragma once

#include <memory>

// libpq's own names for its opaque handle types.
struct pg_conn;
struct pg_result;
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace zentiq::pg {

struct ConnectionDeleter {
  void operator()(PGconn* connection) const;
};
struct ResultDeleter {
  void operator()(PGresult* result) const;
};
using ConnectionPtr = std::unique_ptr<PGconn, ConnectionDeleter>;
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

}  // namespace zentiq::pg
