#include "app/line_reader.h"

#include "app/console.h"
#include "core/utf8.h"

namespace zentiq {

enum class ConsoleLineReader::Key {
  kText,
  kEnter,
  kBackspace,
  kDelete,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kUp,
  kDown,
  kCutToStart,
  kCutToEnd,
  kCutWord,
  kInterrupt,
  kEndOfTransmission,
  kIgnored,
};

struct ConsoleLineReader::Input {
  Key key = Key::kIgnored;
  char32_t text = 0;
};

// Any end of reading, a failed read included, is the end of input.
Result<unsigned char> ConsoleLineReader::ReadByte() {
  if (held_byte_) {
    const unsigned char byte = *held_byte_;
    held_byte_.reset();
    return byte;
  }
  unsigned char byte = 0;
  if (console::ReadByte(input_fd_, byte)) return byte;
  return Fail(EndOfInputError());
}

// The key named by the final byte of a cursor-key sequence (ESC [ x or ESC O x).
ConsoleLineReader::Key ConsoleLineReader::CursorKey(unsigned char final_byte) {
  switch (final_byte) {
    case 'A': return Key::kUp;
    case 'B': return Key::kDown;
    case 'C': return Key::kRight;
    case 'D': return Key::kLeft;
    case 'H': return Key::kHome;
    case 'F': return Key::kEnd;
    default: return Key::kIgnored;
  }
}

ConsoleLineReader::ConsoleLineReader(int input_fd, int output_fd, Options options)
    : input_fd_(input_fd), output_fd_(output_fd), options_(std::move(options)) {}

Status ConsoleLineReader::Emit(std::string_view bytes) { return console::WriteAll(output_fd_, bytes); }

int ConsoleLineReader::Columns() const {
  if (const int columns = console::Columns(output_fd_); columns > 0) return columns;
  return options_.columns > 0 ? options_.columns : 80;
}

// A sequence (UTF-8, or an escape sequence) ends at the first byte that
// cannot belong to it; that byte is kept for the next key, so that no key
// is lost to a broken or lone sequence (Esc, then Enter).
Result<ConsoleLineReader::Input> ConsoleLineReader::ReadKey() {
  auto first = ReadByte();
  if (!first) return Fail(first.error());
  const unsigned char c = *first;

  if (c >= 0x80) {
    std::string sequence(1, static_cast<char>(c));
    const size_t length = utf8::ViableLength(sequence);
    while (length > 0 && sequence.size() < length) {
      auto next = ReadByte();
      if (!next) return Fail(next.error());
      sequence += static_cast<char>(*next);
      if (utf8::ViableLength(sequence) == 0) {
        held_byte_ = *next;
        return Input{Key::kText, utf8::kReplacement};
      }
    }
    size_t pos = 0;
    return Input{Key::kText, utf8::Decode(sequence, pos)};
  }

  switch (c) {
    case '\r':
    case '\n': return Input{Key::kEnter, c};
    case 0x7F:
    case '\b': return Input{Key::kBackspace};
    case 0x01: return Input{Key::kHome};
    case 0x02: return Input{Key::kLeft};
    case 0x03: return Input{Key::kInterrupt};
    case 0x04: return Input{Key::kEndOfTransmission};
    case 0x05: return Input{Key::kEnd};
    case 0x06: return Input{Key::kRight};
    case 0x0B: return Input{Key::kCutToEnd};
    case 0x0E: return Input{Key::kDown};
    case 0x10: return Input{Key::kUp};
    case 0x15: return Input{Key::kCutToStart};
    case 0x17: return Input{Key::kCutWord};
    case 0x1B: break;  // an escape sequence, below
    default:
      if (c < 0x20) return Input{Key::kIgnored};
      return Input{Key::kText, c};
  }

  // After ESC: '[' opens a CSI sequence (parameter and intermediate bytes
  // 0x20 to 0x3F, then a final byte 0x40 to 0x7E), 'O' an SS3 sequence (one
  // final byte). Anything else ends the lone ESC (Alt+key types the key).
  auto introducer = ReadByte();
  if (!introducer) return Fail(introducer.error());
  if (*introducer != '[' && *introducer != 'O') {
    held_byte_ = *introducer;
    return Input{Key::kIgnored};
  }
  const bool csi = *introducer == '[';
  std::string parameters;
  for (;;) {
    auto next = ReadByte();
    if (!next) return Fail(next.error());
    const unsigned char b = *next;
    if (b >= 0x40 && b <= 0x7E) {
      if (b != '~' || !csi) return Input{CursorKey(b)};
      if (parameters == "1" || parameters == "7") return Input{Key::kHome};
      if (parameters == "4" || parameters == "8") return Input{Key::kEnd};
      if (parameters == "3") return Input{Key::kDelete};
      return Input{Key::kIgnored};
    }
    if (!csi || b < 0x20 || b > 0x3F) {
      held_byte_ = b;
      return Input{Key::kIgnored};
    }
    if (parameters.size() < 16) parameters += static_cast<char>(b);
  }
}

bool ConsoleLineReader::Apply(const Input& input) {
  switch (input.key) {
    case Key::kText:
      line_.insert(cursor_, 1, input.text);
      ++cursor_;
      break;
    case Key::kBackspace:
      if (cursor_ > 0) line_.erase(--cursor_, 1);
      break;
    case Key::kDelete:
    case Key::kEndOfTransmission:  // on a non-empty line Ctrl+D deletes like Delete
      if (cursor_ < line_.size()) line_.erase(cursor_, 1);
      break;
    case Key::kLeft:
      if (cursor_ > 0) --cursor_;
      break;
    case Key::kRight:
      if (cursor_ < line_.size()) ++cursor_;
      break;
    case Key::kHome: cursor_ = 0; break;
    case Key::kEnd: cursor_ = line_.size(); break;
    case Key::kCutToStart:
      line_.erase(0, cursor_);
      cursor_ = 0;
      break;
    case Key::kCutToEnd: line_.erase(cursor_); break;
    case Key::kCutWord: {
      size_t start = cursor_;
      while (start > 0 && line_[start - 1] == U' ') --start;
      while (start > 0 && line_[start - 1] != U' ') --start;
      line_.erase(start, cursor_ - start);
      cursor_ = start;
      break;
    }
    case Key::kUp:
    case Key::kDown: {
      if (history_.empty()) break;
      if (history_index_ == history_.size()) saved_line_ = line_;
      if (input.key == Key::kUp && history_index_ > 0) --history_index_;
      if (input.key == Key::kDown && history_index_ < history_.size()) ++history_index_;
      line_ = history_index_ == history_.size() ? saved_line_ : history_[history_index_];
      cursor_ = line_.size();
      break;
    }
    case Key::kEnter: return true;
    case Key::kInterrupt:
    case Key::kIgnored: break;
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
  const std::u32string shown = options_.echo ? line_ : std::u32string();
  const size_t cursor = options_.echo ? cursor_ : 0;
  const size_t prompt_width = utf8::Length(options_.prompt);
  const size_t total = prompt_width + shown.size();

  std::string out = options_.prompt + utf8::Encode(shown);
  // A terminal waits at the right margin before wrapping: move on explicitly.
  if (total > 0 && total % columns == 0) out += "\r\n";
  const size_t end_row = total / columns;
  const size_t target = prompt_width + cursor;
  const size_t target_row = target / columns;
  const size_t target_column = target % columns;
  if (end_row > target_row) out += "\x1b[" + std::to_string(end_row - target_row) + "A";
  out += '\r';
  if (target_column > 0) out += "\x1b[" + std::to_string(target_column) + "C";
  (void)Emit(out);
  cursor_row_ = static_cast<int>(target_row);
}

Result<std::string> ConsoleLineReader::ReadLine() {
  {
    std::lock_guard lock(mutex_);
    if (!at_line_start_) (void)Emit("\r\n");
    editing_ = true;
    line_.clear();
    cursor_ = 0;
    cursor_row_ = 0;
    history_index_ = history_.size();
    Redraw();
  }

  auto finish = [this](std::string_view last_output) {
    cursor_ = line_.size();
    Redraw();
    (void)Emit(last_output);
    editing_ = false;
    at_line_start_ = true;
    cursor_row_ = 0;
  };

  for (;;) {
    auto input = ReadKey();
    std::lock_guard lock(mutex_);
    if (!input) {
      finish("\r\n");
      return Fail(input.error());
    }
    if (skip_line_feed_) {
      skip_line_feed_ = false;
      if (input->key == Key::kEnter && input->text == U'\n') continue;  // LF of a CR LF pair
    }
    if (input->key == Key::kInterrupt ||
        (input->key == Key::kEndOfTransmission && line_.empty())) {
      finish("\r\n");
      return Fail(EndOfInputError());
    }
    if (Apply(*input)) {
      skip_line_feed_ = input->text == U'\r';
      finish("\r\n");
      std::string line = utf8::Encode(line_);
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
    if (!bytes.empty() && bytes.back() != '\n') out += "\r\n";
    if (auto written = Emit(out); !written) return Fail(written.error());
    Redraw();
  } else {
    if (auto written = Emit(out); !written) return Fail(written.error());
    if (!bytes.empty()) at_line_start_ = bytes.back() == '\n';
  }
  return bytes.size();
}

}  // namespace zentiq
