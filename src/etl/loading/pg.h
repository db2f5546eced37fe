// The helpers every store operation uses on libpq's handles. For the code
// of the store and the pipeline lock only: public headers include
// pg_handles.h, never this one, so that libpq's header stays inside them.
//
// Thread safety: a PGconn is used by one thread at a time (the pool hands
// each connection to one caller); results are independent values.
#pragma once

#include <libpq-fe.h>

#include <string>

#include "etl/loading/pg_handles.h"

namespace zentiq::pg {

// The error of a failed result or connection as one line, for error texts
// and the statement log. A server error gives its primary message, its
// detail where that names no row or key values, and its SQLSTATE:
//   numeric field overflow: A field with precision 4, ... (SQLSTATE 22003)
//   invalid input syntax for type bigint in parameter $2 (SQLSTATE 22P02)
// never a statement's parameter values. libpq's own messages (connection
// failures, a lost connection) come without their indented hint lines:
//   server closed the connection unexpectedly
std::string ErrorText(const PGresult* result, const PGconn* connection);

// True for the statuses of a statement that succeeded.
inline bool Succeeded(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace zentiq::pg
