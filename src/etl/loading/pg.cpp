#include "etl/loading/pg.h"

#include <string_view>

namespace zentiq::pg {

void ConnectionDeleter::operator()(PGconn* connection) const { PQfinish(connection); }
void ResultDeleter::operator()(PGresult* result) const { PQclear(result); }
namespace {

std::string_view Field(const PGresult* result, int code) {
  const char* value = PQresultErrorField(result, code);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// Line breaks and other control characters become spaces, runs of spaces
// one space, and the ends are trimmed.
std::string OneLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    const bool space = static_cast<unsigned char>(c) < 0x20 || c == ' ';
    if (space && (line.empty() || line.back() == ' ')) continue;
    line += space ? ' ' : c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

// The number of the statement parameter that an input conversion failed
// on, from a context such as "unnamed portal parameter $2 = '...'".
std::string_view ParameterOf(std::string_view context) {
  const size_t at = context.find("parameter $");
  if (at == std::string_view::npos) return {};
  const size_t start = at + std::string_view("parameter ").size();
  size_t end = start + 1;
  while (end < context.size() && context[end] >= '0' && context[end] <= '9') ++end;
  return end > start + 1 ? context.substr(start, end - start) : std::string_view();
}

// A server error: its primary message, the detail unless it quotes row or
// key values (integrity violations), and the SQLSTATE. A failed parameter
// conversion quotes the parameter's value at the end of the primary message
// (invalid input syntax for type bigint: "abc"): the value gives way to the
// parameter's number. The context, which lists parameters, is left out.
std::string ServerError(const PGresult* result) {
  std::string_view primary = Field(result, PG_DIAG_MESSAGE_PRIMARY);
  const std::string_view sqlstate = Field(result, PG_DIAG_SQLSTATE);
  const std::string_view parameter = ParameterOf(Field(result, PG_DIAG_CONTEXT));
  std::string text;
  if (!parameter.empty()) {
    if (const size_t quoted = primary.rfind(": \""); quoted != std::string_view::npos && primary.ends_with('"')) {
      primary = primary.substr(0, quoted);
    }
    text = OneLine(primary) + " in parameter " + std::string(parameter);
  } else {
    text = OneLine(primary);
    std::string detail = sqlstate.starts_with("23") ? std::string() : OneLine(Field(result, PG_DIAG_MESSAGE_DETAIL));
    if (detail.ends_with('.')) detail.pop_back();
    if (!detail.empty()) text += ": " + detail;
  }
  if (!sqlstate.empty()) text += " (SQLSTATE " + std::string(sqlstate) + ")";
  return text;
}

// A message of libpq's own (connection failures, a lost connection): its
// lines joined, without the indented hint lines and with the severity's
// double space closed up ("FATAL:  password ..." -> "FATAL: password ...").
std::string ClientError(std::string_view message) {
  std::string text;
  while (!message.empty()) {
    const size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    if (line.starts_with('\t')) continue;
    std::string one = OneLine(line);
    if (one.empty()) continue;
    if (!text.empty()) text += "; ";
    text += one;
  }
  return text;
}

}  // namespace

std::string ErrorText(const PGresult* result, const PGconn* connection) {
  if (result != nullptr && !Field(result, PG_DIAG_MESSAGE_PRIMARY).empty()) return ServerError(result);
  std::string text;
  if (result != nullptr) text = ClientError(PQresultErrorMessage(result));
  if (text.empty() && connection != nullptr) text = ClientError(PQerrorMessage(connection));
  if (text.empty() && result != nullptr) text = PQresStatus(PQresultStatus(result));
  return text;
}

}  // namespace zentiq::pg
