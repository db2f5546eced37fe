/*
 * Checks that copying one map into another merges them: the source wins on a shared key ("b" goes
 * from 20 to 2), excluded keys are skipped, and keys found only in the destination stay.
 */
#include "core/copy_map.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace zentiq {
namespace {

TEST(CopyMapToMap, CopiesAllButExcludedKeysAndOverwritesSameKeys) {
  const std::map<std::string, int> source{{"a", 1}, {"b", 2}, {"c", 3}};
  std::map<std::string, int> destination{{"b", 20}, {"z", 26}};
  CopyMapToMap(destination, source, std::set<std::string>{"c"});
  EXPECT_EQ(destination, (std::map<std::string, int>{{"a", 1}, {"b", 2}, {"z", 26}}));
  EXPECT_EQ(source.size(), 3u);

  std::map<std::string, int> copy;
  CopyMapToMap(copy, source, std::set<std::string>{});
  EXPECT_EQ(copy, source);
}

}  // namespace
}  // namespace zentiq
