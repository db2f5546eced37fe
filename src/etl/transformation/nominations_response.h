// The answer of the RNP nominations resource: a JSON object whose members are
// NominationsResponseRecord values; the member "crossBorderValues" carries
// the nomination rows.
//
//   {"crossBorderValues": {"rows": [{"columns": {<Nomination>}}, ...],
//                          "rowCount": 2, "hasMoreRows": false,
//                          "currentPage": {"pageNumber": 1, "pageLength": 2,
//                                          "last": true},
//                          "parametersValidationResult": []}}
//
// Keys follow the reading rules of nomination_json.h (exact, then regardless
// of letter case; unknown keys ignored; null or missing leaves the default;
// a later duplicate key wins), except that the member name
// "crossBorderValues" itself is matched exactly.
//
// Thread safety: the types are plain values; Flatten is safe to call from
// several threads at once. Each calling thread keeps its JSON parser, a
// padded copy of its largest response so far and that response's row list
// for reuse (together several times the size of that response) until the
// thread ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "etl/record/nomination.h"
#include "etl/transformation/server_response.h"

namespace zentiq {

// The most rows one response may hold, over all its members. A real day of
// one interconnector has a few hundred.
inline constexpr size_t kMaxRecordsPerResponse = 200'000;

struct CrossBorderValuesRow {
  Nomination Columns;  // "columns"

  friend bool operator==(const CrossBorderValuesRow&, const CrossBorderValuesRow&) = default;
};

struct CurrentPageType {
  int64_t PageNumber = 0;  // "pageNumber"
  int64_t PageLenght = 0;  // "pageLength"
  bool Last = false;       // "last"

  friend bool operator==(const CurrentPageType&, const CurrentPageType&) = default;
};

// Only Rows is used. One response is one batch: RowCount, HasMoreRows and
// CurrentPage are read and then ignored, and no further page is requested.
class NominationsResponseRecord final : public ServerResponse {
 public:
  std::vector<CrossBorderValuesRow> Rows;  // "rows"
  int64_t RowCount = 0;                    // "rowCount"
  bool HasMoreRows = false;                // "hasMoreRows"
  CurrentPageType CurrentPage;             // "currentPage"
  // "parametersValidationResult": each element's JSON text, not interpreted.
  std::vector<std::string> ParametersValidationResult;

  // Decodes the body and gives the Columns of every row of
  // "crossBorderValues" in row order, duplicates included. The list is
  // empty, never missing, when that member is null or its rows are missing,
  // null or empty. Fails with no list:
  //   - the decoder's error (see nomination_json.h for its form) when the
  //     body is not a JSON object, when any member (not only
  //     crossBorderValues) is neither an object nor null, or when any value
  //     anywhere has the wrong type or a time text matches neither RnpTime
  //     form;
  //   - "'crossBorderValues' is missing in the data" when there is no such
  //     member (a null body counts as an empty object);
  //   - "the response holds more than 200000 records" when the members'
  //     rows together number more than kMaxRecordsPerResponse; the count
  //     is checked before each row is decoded, so such a response fails
  //     before its records are built.
  Result<std::vector<Nomination>> Flatten(const Context& ctx, std::string_view body) const override;
};

}  // namespace zentiq
