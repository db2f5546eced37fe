// Aligns tab-separated cells into columns padded with spaces.
//
// Cells are the tab-terminated segments of a line; the text after a line's
// last tab is not a cell and is written as it is. A column block is a run
// of consecutive lines that all have a cell in that column; each block is
// as wide as its widest cell plus `padding` (at least `min_width`), counted
// in code points. Lines without tabs end every block.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace zentiq {

std::string AlignColumns(std::string_view text, size_t min_width = 1, size_t padding = 2);

}  // namespace zentiq
