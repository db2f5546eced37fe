// JSON form of Nomination records: the published batches (an array of
// records) and the rows of RNP responses.
//
// Writing: one object per record with every field, keys in declaration
// order, no white space:
//   {"ID":0,"CreatedAt":"0001-01-01T00:00:00Z","UpdatedAt":"...",
//    "businessDay":"2021-06-14T22:00:00.000Z","interconnectorDirectionAId":1,
//    ...,"useSpecSol":false,"partyId":"..."}
// CreatedAt and UpdatedAt are RFC 3339 with the fraction they need, RnpTime
// fields are RnpTime::MarshalJSON (null when unset), floats and strings are
// written as json_writer.h describes.
//
// Reading: keys match exactly, else without regard to letter case; unknown
// keys are ignored; a missing key or null leaves the field at its default
// (an RnpTime given null is unset); a later duplicate key wins; a value of
// the wrong JSON type (a string for a number, a fraction or an out-of-range
// number for an integer, a number for a text) fails the whole decoding.
// Every value is checked, including those of unknown keys. Failures read
//   json: <where>: <what>
// for example "json: [2].flow: cannot decode string into float64" or
// "json: [0].timeFrom: parsing time \"x\": not in the form ..." or
// "json: invalid document: <syntax problem>".
//
// Thread safety: all functions may run on several threads at once.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "etl/record/nomination.h"

namespace zentiq {

// Appends one record as a JSON object. Fails, appending nothing, for values
// that have no JSON form; the error names the field:
//   json: flow: unsupported value: NaN          (also +Inf, -Inf)
//   json: CreatedAt: year outside of range [0,9999]
//   json: CreatedAt: timezone hour outside of range [0,23]
Status AppendNominationJson(std::string& out, const Nomination& nomination);

// The records as one JSON array ("[]" for none); errors as above, with the
// record's index in front of the field ("json: [3].flow: ...").
Result<std::string> WriteNominationsJson(std::span<const Nomination> nominations);

// A JSON array of records. null gives an empty list; an element that is null
// gives a record with all defaults.
Result<std::vector<Nomination>> ReadNominationsJson(std::string_view json);

// One JSON object as a record; null gives a record with all defaults.
Result<Nomination> ReadNominationJson(std::string_view json);

}  // namespace zentiq
