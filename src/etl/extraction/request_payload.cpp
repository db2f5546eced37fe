/*
 * Writes request fields as compact JSON by appending to one string. EncodePayload walks the map
 * and hands each value to AppendPayloadValue, which calls itself for lists; the first failure ends
 * the whole encoding.
 */
#include "etl/extraction/request_payload.h"

#include <type_traits>

#include "etl/record/json_writer.h"

namespace zentiq {

Status AppendPayloadValue(std::string& out, const PayloadValue& value) {
  return std::visit(
      [&out](const auto& v) -> Status {
        using T = std::decay_t<decltype(v)>;
        // The branch is chosen by the exact type held, so a bool is never written as a number.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          AppendJsonBool(out, v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          AppendJsonInt(out, v);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          AppendJsonUint(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          return AppendJsonFloat(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendJsonString(out, v);
        } else {
          // Only List is left here. A list of 405 and 406 becomes [405,406], an empty one [].
          out.push_back('[');
          for (size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            if (Status s = AppendPayloadValue(out, v[i]); !s) return s;
          }
          out.push_back(']');
        }
        return {};
      },
      value.value());
}

Result<std::string> EncodePayload(const RequestPayload& payload) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : payload) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, key);
    out.push_back(':');
    // The partial text is dropped with `out`, so callers get a complete object or an error.
    if (Status s = AppendPayloadValue(out, value); !s) return Fail(s.error());
  }
  out.push_back('}');
  return out;
}

}  // namespace zentiq
