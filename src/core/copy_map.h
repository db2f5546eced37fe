// Copying the entries of one map into another, leaving some keys out.
//
// Thread safety: reads `source` and `exclude`, writes `destination`; the
// caller keeps others from writing them meanwhile.
#pragma once

#include <utility>

namespace zentiq {

// Puts every entry of `source` whose key is not in `exclude` into
// `destination`, replacing an entry of the same key that is already there.
// Entries of `destination` under other keys stay. `exclude` is any set with
// contains() over the key type.
template <typename Map, typename KeySet>
void CopyMapToMap(Map& destination, const Map& source, const KeySet& exclude) {
  for (const auto& [key, value] : source) {
    if (!exclude.contains(key)) destination.insert_or_assign(key, value);
  }
}

}  // namespace zentiq
