/*
 * Decodes a response body, a JSON object whose members all have the record shape, and returns the
 * nominations in the rows of its "crossBorderValues" member. Flatten drives the decoding:
 * DecodeRecord handles each member, and passes its rows to DecodeRow and its page to DecodePage.
 * Each decoder fills an object owned by its caller, and the first error ends the whole decoding.
 */
#include "etl/nominations_response.h"

#include <array>
#include <optional>

#include "core/err_group.h"
#include "etl/json_decode.h"

namespace zentiq {
namespace {

using namespace json_decode;

constexpr std::string_view kNominationsMember = "crossBorderValues";
// A key's position here is its case number in DecodeRecord, so the array and the switch must
// change together. The same holds for kPageKeys and DecodePage.
constexpr std::array<std::string_view, 5> kRecordKeys = {"rows", "rowCount", "hasMoreRows", "currentPage",
                                                         "parametersValidationResult"};
constexpr std::array<std::string_view, 1> kRowKeys = {"columns"};
constexpr std::array<std::string_view, 3> kPageKeys = {"pageNumber", "pageLength", "last"};

Decoded DecodeRow(od::value value, CrossBorderValuesRow& row) {
  return ForEachField(value, "CrossBorderValuesRow", [&](std::string_view key, od::value member) -> Decoded {
    if (MatchKey(key, kRowKeys, 0) != 0) return SkipValue(member);
    bool is_null = false;
    // Leaves on an error as well as on null; a null keeps whatever Columns already holds.
    if (Decoded checked = ConsumeIfNull(member, is_null); !checked || is_null) return checked;
    row.Columns = Nomination();  // a repeated key replaces the earlier record
    return DecodeNomination(member, row.Columns);
  });
}

Decoded DecodePage(od::value value, CurrentPageType& page) {
  return ForEachField(value, "CurrentPageType", [&](std::string_view key, od::value member) -> Decoded {
    switch (MatchKey(key, kPageKeys, 0)) {
      case 0: return DecodeInt64(member, page.PageNumber);
      case 1: return DecodeInt64(member, page.PageLenght);
      case 2: return DecodeBool(member, page.Last);
      default: return SkipValue(member);
    }
  });
}

Decoded DecodeRecord(od::value value, NominationsResponseRecord& record) {
  int hint = 0;
  return ForEachField(value, "NominationsResponseRecord", [&](std::string_view key, od::value member) -> Decoded {
    const int index = MatchKey(key, kRecordKeys, hint);
    // Passes on the position after the last match: once "rows" (0) is found the hint is 1, where
    // "rowCount" stands.
    hint = index + 1;
    bool is_null = false;
    switch (index) {
      case 0:
        if (Decoded checked = ConsumeIfNull(member, is_null); !checked || is_null) return checked;
        // A repeated "rows" replaces the earlier list instead of adding to it, while a null one
        // leaves that list as it was.
        record.Rows.clear();
        return ForEachElement(member, "[]CrossBorderValuesRow", [&](size_t, od::value element) {
          record.Rows.emplace_back();
          return DecodeRow(element, record.Rows.back());
        });
      case 1: return DecodeInt64(member, record.RowCount);
      case 2: return DecodeBool(member, record.HasMoreRows);
      case 3:
        if (Decoded checked = ConsumeIfNull(member, is_null); !checked || is_null) return checked;
        // Starts from a fresh page, so members absent from a repeated "currentPage" do not keep
        // the earlier values.
        record.CurrentPage = CurrentPageType();
        return DecodePage(member, record.CurrentPage);
      case 4:
        if (Decoded checked = ConsumeIfNull(member, is_null); !checked || is_null) return checked;
        record.ParametersValidationResult.clear();
        return ForEachElement(member, "[]interface {}", [&](size_t, od::value element) {
          return CaptureValue(element, record.ParametersValidationResult.emplace_back());
        });
      default: return SkipValue(member);
    }
  });
}

}  // namespace

// Works on locals only and leaves this object untouched, which lets one instance serve concurrent
// runs.
Result<std::vector<Nomination>> NominationsResponseRecord::Flatten(const Context& ctx, std::string_view body) const {
  constexpr std::string_view kTarget = "map[string]NominationsResponseRecord";
  // Empty until the member is seen, which tells a missing member (an error) from one without rows
  // (an empty list).
  std::optional<NominationsResponseRecord> nominations_member;
  Result<void> decoded = DecodeDocument(body, kTarget, [&](od::value root) {
    return ForEachField(root, kTarget, [&](std::string_view key, od::value member) {
      // Every member must have the record's shape; only one is kept.
      if (key == kNominationsMember) return DecodeRecord(member, nominations_member.emplace());
      // Decoded for the check alone and then dropped; a malformed member fails the body even
      // though its rows are not wanted.
      NominationsResponseRecord other;
      return DecodeRecord(member, other);
    });
  });
  if (!decoded) return Fail(decoded.error());
  if (!nominations_member) return Failf("'{}' is missing in the data", kNominationsMember);

  std::vector<Nomination> nominations;
  ErrGroup group(ctx);
  group.Go([&]() -> Status {
    nominations.reserve(nominations_member->Rows.size());
    // Moving is fine because the decoded record is local and its rows are not read again.
    for (CrossBorderValuesRow& row : nominations_member->Rows) nominations.push_back(std::move(row.Columns));
    return {};
  });
  // The task refers to locals of this function, so it has to finish before the list is returned.
  if (Status done = group.Wait(); !done) return Fail(done.error());
  return nominations;
}

}  // namespace zentiq
