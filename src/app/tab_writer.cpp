/*
 * Splits the text into lines and cells, then lays out the columns from left to right by recursion.
 * Each level of Format() looks for blocks in one column, measures a block, pushes its width and
 * calls itself on the same lines for the next column. The widths vector thus holds the columns
 * settled for the lines at hand, and its size is the index of the column being worked on. A line
 * is written once, at the level where it has no further cell.
 */
#include "app/tab_writer.h"

#include <vector>

#include "core/utf8.h"

namespace zentiq {
namespace {

struct Layout {
  std::vector<std::vector<std::string_view>> lines;  // cells, then the trailing text
  size_t min_width;
  size_t padding;
  std::vector<size_t> widths;
  std::string out;

  size_t CellCount(size_t line) const { return lines[line].size() - 1; }

  void WriteLines(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const auto& cells = lines[i];
      for (size_t j = 0; j < cells.size(); ++j) {
        out += cells[j];
        if (j < CellCount(i) && j < widths.size()) {
          // The subtraction cannot wrap: each width in force was measured over this line as well,
          // padding included.
          out.append(widths[j] - utf8::Length(cells[j]), ' ');
        }
      }
      // The last line gets no line feed. Text that ends in one has an empty last line after
      // splitting, so its final line feed is still written.
      if (i + 1 < lines.size()) out += '\n';
    }
  }

  // Lays out column widths.size() for lines [begin, end), then the columns right of it.
  void Format(size_t begin, size_t end) {
    const size_t column = widths.size();
    size_t written = begin;
    for (size_t line = begin; line < end; ++line) {
      if (column >= CellCount(line)) continue;
      // The lines passed over since the last block have no cell here; they go out first to keep
      // the order.
      WriteLines(written, line);
      const size_t block_begin = line;
      size_t width = min_width;
      for (; line < end && column < CellCount(line); ++line) {
        // With min_width 1 and padding 2, the cells "a" and "longer" give max(1, 3, 8) = 8, so "a"
        // is followed by seven spaces.
        width = std::max(width, utf8::Length(lines[line][column]) + padding);
      }
      widths.push_back(width);
      Format(block_begin, line);
      widths.pop_back();
      written = line;
      --line;  // the loop's ++ moves to the first line after the block
    }
    WriteLines(written, end);
  }
};

}  // namespace

std::string AlignColumns(std::string_view text, size_t min_width, size_t padding) {
  Layout layout{.min_width = min_width, .padding = padding};
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    // The cells are views into the caller's text. Each line yields at least one entry, its
    // trailing text, so CellCount() never goes below zero.
    std::vector<std::string_view> cells;
    size_t cell_start = 0;
    for (size_t tab; (tab = line.find('\t', cell_start)) != std::string_view::npos; cell_start = tab + 1) {
      cells.push_back(line.substr(cell_start, tab - cell_start));
    }
    cells.push_back(line.substr(cell_start));
    layout.lines.push_back(std::move(cells));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  layout.Format(0, layout.lines.size());
  return std::move(layout.out);
}

}  // namespace zentiq
