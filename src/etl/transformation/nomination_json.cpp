/*
 * Converts Nomination records to JSON text and back. Writing goes through AppendRecord, which puts
 * one object at the end of the caller's string; the single-record and array writers differ only in
 * the place they put in front of its error. Reading goes through DecodeDocument, which drives
 * DecodeNomination on the root or on each array element. Both directions rest on one field order,
 * and the key table ties a matched key's position to the member it fills.
 */
#include "etl/transformation/nomination_json.h"

#include "etl/transformation/json_decode.h"
#include "etl/record/json_writer.h"
#include "etl/record/rfc3339.h"

namespace zentiq {
namespace {

// Built at compile time in the order of kNominationFields, so an index found by the matcher is
// also an index into that table. It has static storage because KeyMatcher keeps only a span of it.
constexpr std::array<std::string_view, kNominationFieldCount> kJsonKeys = [] {
  std::array<std::string_view, kNominationFieldCount> keys{};
  for (size_t i = 0; i < kNominationFieldCount; ++i) keys[i] = kNominationFields[i].json_key;
  return keys;
}();

// The record without the "json: " prefix on failure, so that callers can put
// the record's place in front of the field.
Status AppendRecord(std::string& out, const Nomination& n) {
  // Everything from here on belongs to this record. On failure the string is cut back to this
  // length, so text the caller already had, such as earlier array elements, survives.
  const size_t start = out.size();
  auto fail = [&](std::string_view key, const Error& error) {
    out.resize(start);
    return Fail(fmt::format("{}: {}", key, error.message()));
  };
  // The opening quote is already written when formatting fails; fail() removes it with the rest of
  // the record.
  auto time = [&](std::string_view key, const Time& value) -> Status {
    out.push_back('"');
    if (Status written = AppendRfc3339(value, out); !written) return fail(key, written.error());
    out.push_back('"');
    return {};
  };
  auto number = [&](std::string_view key, double value) -> Status {
    if (Status written = AppendJsonFloat(out, value); !written) return fail(key, written.error());
    return {};
  };

  // Each later key literal carries its own leading comma. The keys are spelled out here and not
  // taken from kJsonKeys, so a renamed field must change in both places to be read back exactly.
  out += "{\"ID\":";
  AppendJsonUint(out, n.ID);
  out += ",\"CreatedAt\":";
  if (Status s = time("CreatedAt", n.CreatedAt); !s) return s;
  out += ",\"UpdatedAt\":";
  if (Status s = time("UpdatedAt", n.UpdatedAt); !s) return s;
  out += ",\"businessDay\":";
  n.BusinessDay.AppendJson(out);
  out += ",\"interconnectorDirectionAId\":";
  AppendJsonInt(out, n.InterconnectorDirectionAId);
  out += ",\"interconnectorDirectionAShortName\":";
  AppendJsonString(out, n.InterconnectorDirectionAShortName);
  out += ",\"interconnectorDirectionBId\":";
  AppendJsonInt(out, n.InterconnectorDirectionBId);
  out += ",\"interconnectorDirectionBShortName\":";
  AppendJsonString(out, n.InterconnectorDirectionBShortName);
  out += ",\"timeFrom\":";
  n.TimeFrom.AppendJson(out);
  out += ",\"duration\":";
  AppendJsonInt(out, n.Duration);
  out += ",\"aggregatedValueDirA\":";
  if (Status s = number("aggregatedValueDirA", n.AggregatedValueDirA); !s) return s;
  out += ",\"aggregatedValueDirB\":";
  if (Status s = number("aggregatedValueDirB", n.AggregatedValueDirB); !s) return s;
  out += ",\"flow\":";
  if (Status s = number("flow", n.Flow); !s) return s;
  out += ",\"direction\":";
  AppendJsonString(out, n.Direction);
  out += ",\"eprogramCustomer\":";
  if (Status s = number("eprogramCustomer", n.EprogramCustomer); !s) return s;
  out += ",\"eprogramBritned\":";
  if (Status s = number("eprogramBritned", n.EprogramBritned); !s) return s;
  out += ",\"useSpecSol\":";
  AppendJsonBool(out, n.UseSpecSol);
  out += ",\"partyId\":";
  AppendJsonString(out, n.PartyId);
  out.push_back('}');
  return {};
}

}  // namespace

namespace json_decode {

Decoded DecodeNomination(od::value& value, Nomination& out) {
  static constexpr KeyMatcher kKeys(kJsonKeys);
  return ForEachField(value, "Nomination", kKeys, [&](int index, od::value& member) -> Decoded {
    // Case numbers are positions in kNominationFields: "flow" must stay at 12 to reach out.Flow.
    // Reordering that table means renumbering here.
    switch (index) {
      case 0: return DecodeUint64(member, out.ID);
      case 1: return DecodeTime(member, out.CreatedAt);
      case 2: return DecodeTime(member, out.UpdatedAt);
      case 3: return DecodeRnpTime(member, out.BusinessDay);
      case 4: return DecodeInt64(member, out.InterconnectorDirectionAId);
      case 5: return DecodeString(member, out.InterconnectorDirectionAShortName);
      case 6: return DecodeInt64(member, out.InterconnectorDirectionBId);
      case 7: return DecodeString(member, out.InterconnectorDirectionBShortName);
      case 8: return DecodeRnpTime(member, out.TimeFrom);
      case 9: return DecodeInt64(member, out.Duration);
      case 10: return DecodeDouble(member, out.AggregatedValueDirA);
      case 11: return DecodeDouble(member, out.AggregatedValueDirB);
      case 12: return DecodeDouble(member, out.Flow);
      case 13: return DecodeString(member, out.Direction);
      case 14: return DecodeDouble(member, out.EprogramCustomer);
      case 15: return DecodeDouble(member, out.EprogramBritned);
      case 16: return DecodeBool(member, out.UseSpecSol);
      // Takes every index without a case of its own, so a field added to the table needs a new
      // case above.
      default: return DecodeString(member, out.PartyId);
    }
  });
}

}  // namespace json_decode

Status AppendNominationJson(std::string& out, const Nomination& nomination) {
  if (Status s = AppendRecord(out, nomination); !s) return Fail(s.error().Wrap("json: "));
  return {};
}

Result<std::string> WriteNominationsJson(std::span<const Nomination> nominations) {
  std::string out;
  // Only a capacity estimate: two brackets plus 560 bytes a record, so 3 records reserve 1682.
  // Longer records still fit, at the cost of a reallocation.
  out.reserve(2 + nominations.size() * 560);
  out.push_back('[');
  for (size_t i = 0; i < nominations.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (Status s = AppendRecord(out, nominations[i]); !s) {
      // AppendRecord's error starts at the field, so index 3 and "flow: ..." join to "json:
      // [3].flow: ...".
      return Fail(s.error().Wrap(fmt::format("json: [{}].", i)));
    }
  }
  out.push_back(']');
  return out;
}

Result<std::vector<Nomination>> ReadNominationsJson(std::string_view json) {
  using namespace json_decode;
  std::vector<Nomination> nominations;
  // A guess from the input size: 5120 bytes reserve 10 records, under 512 none. The vector grows
  // when records are shorter.
  nominations.reserve(json.size() / 512);
  Result<void> decoded = DecodeDocument(json, "[]Nomination", [&](od::value& root) {
    return ForEachElement(root, "[]Nomination", [&](size_t, od::value& element) {
      // Added before decoding, so a null element, which DecodeNomination leaves untouched, still
      // yields a default record and keeps its position.
      nominations.emplace_back();
      return DecodeNomination(element, nominations.back());
    });
  });
  // ToError has already put "json: " in front, so nothing is wrapped here. Records decoded before
  // the failure are dropped.
  if (!decoded) return Fail(decoded.error());
  return nominations;
}

Result<Nomination> ReadNominationJson(std::string_view json) {
  using namespace json_decode;
  // A top-level null never reaches the callback, so this initial record is returned as it is.
  Nomination nomination;
  Result<void> decoded = DecodeDocument(json, "Nomination",
                                        [&](od::value& root) { return DecodeNomination(root, nomination); });
  if (!decoded) return Fail(decoded.error());
  return nomination;
}

}  // namespace zentiq
