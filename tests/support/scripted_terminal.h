// A terminal for tests of the start-up dialogue: it answers with scripted
// lines, then with end of input, and keeps what was written to it.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "app/custom_terminal.h"

namespace zentiq::testing {

class ScriptedTerminal : public CustomTerminal {
 public:
  explicit ScriptedTerminal(std::deque<std::string> answers) : answers_(std::move(answers)) {}

  Result<std::string> ReadLine() override {
    if (answers_.empty()) return Fail(EndOfInputError());
    std::string line = answers_.front();
    answers_.pop_front();
    return line;
  }
  Result<size_t> Write(std::string_view bytes) override {
    if (fail_writes_) return Fail("write /dev/tty: broken pipe");
    written += bytes;
    return bytes.size();
  }

  std::string written;
  bool fail_writes_ = false;

 private:
  std::deque<std::string> answers_;
};

}  // namespace zentiq::testing
