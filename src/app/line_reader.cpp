/*
 * Edits one line at a console while other output may arrive. ReadLine takes keys, lets Apply
 * change line_ and cursor_, and has Redraw show the result; Write removes the edit area, prints
 * above it and draws it again. Both hold mutex_ while they touch this state. cursor_row_ links the
 * drawing steps: Redraw records the cursor's row in the edit area, and EraseEditArea climbs that
 * many rows to find its start.
 */
#include "app/line_reader.h"

#include "core/utf8.h"

namespace zentiq {

ConsoleLineReader::ConsoleLineReader(console::Handle input, console::Handle output, Options options)
    : output_(output),
      options_(std::move(options)),
      keys_(console::OpenKeyReader(input)),
      drawing_(console::EnterDrawingMode(output)) {}

Status ConsoleLineReader::Emit(std::string_view bytes) { return console::WriteAll(output_, bytes); }

// The result is above zero, as Redraw divides by it: a width of 0 from the console falls back to
// the option, then to 80.
int ConsoleLineReader::Columns() const {
  if (const int columns = console::Columns(output_); columns > 0) return columns;
  return options_.columns > 0 ? options_.columns : 80;
}

// Returns true for Enter alone, which leaves the line as it is. Each case keeps cursor_ between 0
// and line_.size().
bool ConsoleLineReader::Apply(const KeyPress& input) {
  switch (input.key) {
    case EditKey::kText:
      line_.insert(cursor_, 1, input.text);
      ++cursor_;
      break;
    case EditKey::kBackspace:
      if (cursor_ > 0) line_.erase(--cursor_, 1);
      break;
    case EditKey::kDelete:
    case EditKey::kEndOfTransmission:  // on a non-empty line Ctrl+D deletes like Delete
      if (cursor_ < line_.size()) line_.erase(cursor_, 1);
      break;
    case EditKey::kLeft:
      if (cursor_ > 0) --cursor_;
      break;
    case EditKey::kRight:
      if (cursor_ < line_.size()) ++cursor_;
      break;
    case EditKey::kHome: cursor_ = 0; break;
    case EditKey::kEnd: cursor_ = line_.size(); break;
    case EditKey::kCutToStart:
      line_.erase(0, cursor_);
      cursor_ = 0;
      break;
    case EditKey::kCutToEnd: line_.erase(cursor_); break;
    case EditKey::kCutWord: {
      // Spaces before the cursor go first, then the word: "ab cd  " with the cursor at 7 stops at
      // 5, then at 3, and leaves "ab ".
      size_t start = cursor_;
      while (start > 0 && line_[start - 1] == U' ') --start;
      while (start > 0 && line_[start - 1] != U' ') --start;
      line_.erase(start, cursor_ - start);
      cursor_ = start;
      break;
    }
    case EditKey::kUp:
    case EditKey::kDown: {
      if (history_.empty()) break;
      // An index equal to history_.size() stands for the line being typed. It is saved before Up
      // leaves it, so that Down past the newest entry brings it back.
      if (history_index_ == history_.size()) saved_line_ = line_;
      if (input.key == EditKey::kUp && history_index_ > 0) --history_index_;
      if (input.key == EditKey::kDown && history_index_ < history_.size()) ++history_index_;
      line_ = history_index_ == history_.size() ? saved_line_ : history_[history_index_];
      cursor_ = line_.size();
      break;
    }
    case EditKey::kEnter: return true;
    case EditKey::kInterrupt:
    case EditKey::kIgnored: break;
  }
  return false;
}

void ConsoleLineReader::EraseEditArea() {
  std::string out;
  if (cursor_row_ > 0) out += "\x1b[" + std::to_string(cursor_row_) + "A";
  out += "\r\x1b[J";
  (void)Emit(out);
  cursor_row_ = 0;
}

void ConsoleLineReader::Redraw() {
  EraseEditArea();
  const int columns = Columns();
  // Without echo the cursor stays right after the prompt, so not even the length of the line
  // shows.
  const std::u32string shown = options_.echo ? line_ : std::u32string();
  const size_t cursor = options_.echo ? cursor_ : 0;
  const size_t prompt_width = utf8::Length(options_.prompt);
  const size_t total = prompt_width + shown.size();

  std::string out = options_.prompt + utf8::Encode(shown);
  // A terminal waits at the right margin before wrapping: move on explicitly.
  if (total > 0 && total % columns == 0) out += "\r\n";
  // The cursor is placed by a write of its own: wine's console, drawing on
  // a terminal, loses the text of a write that ends by moving back over it.
  (void)Emit(out);
  // Example with 80 columns, a prompt of 2, 100 characters and the cursor at 10: the text ends in
  // row 1, the target is 12, so the cursor goes up 1 row and right 12 columns.
  const size_t end_row = total / columns;
  const size_t target = prompt_width + cursor;
  const size_t target_row = target / columns;
  const size_t target_column = target % columns;
  std::string place;
  if (end_row > target_row) place += "\x1b[" + std::to_string(end_row - target_row) + "A";
  place += '\r';
  if (target_column > 0) place += "\x1b[" + std::to_string(target_column) + "C";
  (void)Emit(place);
  cursor_row_ = static_cast<int>(target_row);
}

Result<std::string> ConsoleLineReader::ReadLine() {
  {
    std::lock_guard lock(mutex_);
    // Redraw clears from the start of the row, which would wipe out unfinished output left there.
    if (!at_line_start_) (void)Emit("\r\n");
    editing_ = true;
    line_.clear();
    cursor_ = 0;
    cursor_row_ = 0;
    history_index_ = history_.size();
    Redraw();
  }

  // Called with mutex_ held. The cursor goes to the end first, so that the line break lands below
  // the whole line even when it wraps.
  auto finish = [this](std::string_view last_output) {
    cursor_ = line_.size();
    Redraw();
    (void)Emit(last_output);
    editing_ = false;
    at_line_start_ = true;
    cursor_row_ = 0;
  };

  for (;;) {
    // The wait for a key is outside the lock, so Write can print meanwhile.
    auto input = keys_->Next();
    std::lock_guard lock(mutex_);
    if (!input) {
      finish("\r\n");
      return Fail(input.error());
    }
    // The flag outlives the call: the LF after a CR usually arrives in the next ReadLine.
    if (skip_line_feed_) {
      skip_line_feed_ = false;
      if (input->key == EditKey::kEnter && input->text == U'\n') continue;  // LF of a CR LF pair
    }
    if (input->key == EditKey::kInterrupt ||
        (input->key == EditKey::kEndOfTransmission && line_.empty())) {
      finish("\r\n");
      return Fail(EndOfInputError());
    }
    if (Apply(*input)) {
      skip_line_feed_ = input->text == U'\r';
      finish("\r\n");
      std::string line = utf8::Encode(line_);
      // An empty line or a repeat of the newest entry is not stored.
      if (!line_.empty() && (history_.empty() || history_.back() != line_)) history_.push_back(line_);
      line_.clear();
      return line;
    }
    Redraw();
  }
}

Result<size_t> ConsoleLineReader::Write(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  std::lock_guard lock(mutex_);
  if (editing_) {
    EraseEditArea();
    // The added line break keeps the text off the row that Redraw is about to clear.
    if (!bytes.empty() && bytes.back() != '\n') out += "\r\n";
    if (auto written = Emit(out); !written) return Fail(written.error());
    Redraw();
  } else {
    if (auto written = Emit(out); !written) return Fail(written.error());
    if (!bytes.empty()) at_line_start_ = bytes.back() == '\n';
  }
  // Counts the caller's bytes, without the CRs and line break added here.
  return bytes.size();
}

}  // namespace zentiq
