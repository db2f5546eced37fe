/*
 * Turns a failed libpq result or connection into text, trying the result's message first, then the
 * connection's, then the status name.
 */
#include "etl/pg.h"

namespace zentiq::pg {

std::string ErrorText(const PGresult* result, const PGconn* connection) {
  std::string text;
  if (result != nullptr) text = PQresultErrorMessage(result);
  if (text.empty() && connection != nullptr) text = PQerrorMessage(connection);
  if (text.empty() && result != nullptr) text = PQresStatus(PQresultStatus(result));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace zentiq::pg
