// The store's warning log: failed statements, and statements that took
// 200 ms or longer, each with its text (never with the parameter values or
// the connection settings). Entries go to standard output, each preceded by
// a carriage return and a line feed and the local date and time, coloured
// with terminal escape sequences.
//
// Thread safety: Failed() and Slow() may be called from any thread; each
// entry reaches the file descriptor in one write.
#pragma once

#include <string_view>

#include "core/duration.h"

namespace zentiq {

class StatementLog {
 public:
  static constexpr Duration kSlowThreshold = 200 * kMillisecond;

  explicit StatementLog(int fd);

  void Failed(std::string_view error, Duration elapsed, std::string_view statement) const;
  // Logs the statement when `elapsed` reaches kSlowThreshold.
  void IfSlow(Duration elapsed, std::string_view statement) const;

 private:
  void Write(std::string_view entry) const;
  int fd_;
};

}  // namespace zentiq
