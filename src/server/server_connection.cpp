/*
 * Logs the exception that ended a connection and lets it go no further; a null pointer, a normal
 * end, logs nothing.
 */
#include "server/server_connection.h"

#include <exception>

#include "core/logger.h"

namespace zentiq {

void LogUnexpectedEnd(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    Logf("message server: connection ended unexpectedly: {}", e.what());
  } catch (...) {
    Logf("message server: connection ended unexpectedly: unknown exception");
  }
}

}  // namespace zentiq
