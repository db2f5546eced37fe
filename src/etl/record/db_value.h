// One column value as a database driver hands it to a record type's Scan.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/time.h"

namespace zentiq {

// Raw bytes of a column (bytea, or text handed over as bytes).
using DbBytes = std::vector<std::uint8_t>;

// std::monostate is SQL NULL; the other alternatives are what drivers
// produce for text, integer, floating-point, boolean and timestamp columns.
using DbValue = std::variant<std::monostate, DbBytes, std::string, std::int64_t, double, bool, Time>;

}  // namespace zentiq
