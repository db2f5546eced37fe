#include "app/tab_writer.h"

#include <gtest/gtest.h>

namespace zentiq {
namespace {

TEST(AlignColumns, AlignsEachBlockOfConsecutiveCellLinesOnItsOwn) {
  struct Case {
    const char* text;
    const char* aligned;
  };
  const Case cases[] = {
      {"a\tx\nlonger\ty\n", "a       x\nlonger  y\n"},
      // A line without a tab ends the block: the next block has its own width.
      {"a\tx\nheading\nlonger\ty\n", "a  x\nheading\nlonger  y\n"},
      // Second column blocks nest inside the first column's block.
      {"a\tb\tc\naa\tbbb\tc\nz\tlast\n", "a   b    c\naa  bbb  c\nz   last\n"},
      // Widths count code points, not bytes.
      {"\xC3\xA9\tx\nab\ty", "\xC3\xA9   x\nab  y"},
      {"no tabs at all", "no tabs at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(AlignColumns(c.text), c.aligned) << c.text;
}

}  // namespace
}  // namespace zentiq
