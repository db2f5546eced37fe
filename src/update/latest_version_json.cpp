/*
 * Parses the whole body with simdjson's DOM, then walks the top-level object and copies the
 * matching text into a LatestVersion. A value of the wrong type ends the decoding with an error
 * that TypeName words.
 */
#include "update/latest_version_json.h"

#include <simdjson.h>

#include "core/ascii.h"

namespace zentiq {
namespace {

namespace dom = simdjson::dom;

std::string_view TypeName(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY: return "array";
    case dom::element_type::OBJECT: return "object";
    case dom::element_type::STRING: return "string";
    case dom::element_type::BOOL: return "bool";
    case dom::element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

}  // namespace

Result<LatestVersion> DecodeLatestVersion(std::string_view body) {
  dom::parser parser;
  dom::element document;
  // The elements and string views point into the parser's memory, so the parser must live until
  // the name is copied.
  if (auto error = parser.parse(body.data(), body.size()).get(document)) {
    return Failf("json: invalid document: {}", simdjson::error_message(error));
  }
  LatestVersion latest;
  if (document.type() == dom::element_type::NULL_VALUE) return latest;
  dom::object object;
  if (document.get_object().get(object)) {
    return Failf("json: cannot decode {} into LatestVersion", TypeName(document.type()));
  }
  for (dom::key_value_pair field : object) {
    if (!EqualsIgnoringAsciiCase(field.key, "name")) continue;
    // A null keeps what an earlier key set: {"name":"0.0.2","Name":null} still gives 0.0.2.
    if (field.value.type() == dom::element_type::NULL_VALUE) continue;
    std::string_view name;
    if (field.value.get_string().get(name)) {
      return Failf("json: name: cannot decode {} into string", TypeName(field.value.type()));
    }
    latest.Name = std::string(name);
  }
  return latest;
}

}  // namespace zentiq
