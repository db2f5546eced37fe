// ConsoleLineReader: a small line editor for a console in raw mode.
//
// ReadLine() shows the prompt at the start of a fresh line, echoes what is
// typed and supports these keys (as the console layer delivers them,
// app/line_keys.h): Enter (CR or LF) ends the line; Backspace
// (BS or DEL) and Delete erase; Left/Right, Home/End, Ctrl+A/E/B/F move;
// Ctrl+U and Ctrl+K cut to the start or end, Ctrl+W the word before the
// cursor; Up/Down walk the lines entered before. Ctrl+C, Ctrl+D on an
// empty line, the end of the input and a failed read all end with
// EndOfInputError(). Text is UTF-8; each code point is taken to fill one
// column. Lines longer than the console is wide wrap.
//
// Write() turns every LF into CR LF (raw mode does not) and, when a line is
// being edited, draws the prompt and the partial line again below the text.
//
// The reader does not own the console handles and does not change the
// input mode: the caller puts the console into raw mode first. While it
// lives, the output draws VT100 sequences (console::EnterDrawingMode).
//
// Thread safety: Write() may be called from any thread, also while another
// thread is blocked in ReadLine(); ReadLine() from one thread at a time.
#pragma once

#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/custom_terminal.h"

namespace zentiq {

class ConsoleLineReader : public CustomTerminal {
 public:
  struct Options {
    std::string prompt = ">";
    int columns = 80;  // used when the console does not report its size
    int rows = 24;
    bool echo = true;
  };

  // Reads the keys of `input` (console::OpenKeyReader) and draws on
  // `output`.
  ConsoleLineReader(console::Handle input, console::Handle output, Options options);

  Result<std::string> ReadLine() override;
  Result<size_t> Write(std::string_view bytes) override;

 private:
  // Applies one key to the line; true when the line is complete.
  bool Apply(const KeyPress& input);
  // Draws prompt and line and places the cursor; mutex_ held.
  void Redraw();
  // Clears the edit area, leaving the cursor at its first column; mutex_ held.
  void EraseEditArea();
  int Columns() const;
  Status Emit(std::string_view bytes);

  const console::Handle output_;
  const Options options_;
  const std::unique_ptr<console::KeyReader> keys_;  // used by the reading thread only
  const std::unique_ptr<console::ScopedMode> drawing_;

  std::mutex mutex_;  // guards everything below and all output
  bool editing_ = false;
  bool at_line_start_ = true;
  std::u32string line_;
  size_t cursor_ = 0;     // position in line_
  int cursor_row_ = 0;    // row of the cursor within the edit area
  std::vector<std::u32string> history_;
  size_t history_index_ = 0;
  std::u32string saved_line_;  // the line being typed while walking the history

  bool skip_line_feed_ = false;  // the previous line ended with CR: CR LF is one Enter
};

}  // namespace zentiq
