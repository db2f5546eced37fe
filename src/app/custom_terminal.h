// The terminal through which the start-up dialogue talks to the operator.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zentiq {

class CustomTerminal {
 public:
  virtual ~CustomTerminal() = default;

  // Reads one line typed by the operator, without its line end. Fails with
  // EndOfInputError() at end of input (Ctrl+C, Ctrl+D on an empty line, a
  // closed input, a failed read).
  virtual Result<std::string> ReadLine() = 0;
  // Writes `bytes` to the operator's console; gives the number of bytes
  // taken from `bytes`, or the system's error.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
};

}  // namespace zentiq
