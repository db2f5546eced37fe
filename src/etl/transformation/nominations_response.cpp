#include "etl/transformation/nominations_response.h"

#include <array>

#include "core/per_thread.h"
#include "etl/transformation/json_decode.h"

namespace zentiq {
namespace {

using namespace json_decode;

constexpr std::string_view kNominationsMember = "crossBorderValues";
constexpr std::array<std::string_view, 5> kRecordKeys = {"rows", "rowCount", "hasMoreRows", "currentPage",
                                                         "parametersValidationResult"};
constexpr std::array<std::string_view, 1> kRowKeys = {"columns"};
constexpr std::array<std::string_view, 3> kPageKeys = {"pageNumber", "pageLength", "last"};

// Back to the default value, keeping the capacity of the lists.
void Reset(NominationsResponseRecord& record) {
  record.Rows.clear();
  record.RowCount = 0;
  record.HasMoreRows = false;
  record.CurrentPage = CurrentPageType();
  record.ParametersValidationResult.clear();
}

Decoded DecodeRow(od::value& value, CrossBorderValuesRow& row) {
  static constexpr KeyMatcher kKeys(kRowKeys);
  bool seen = false;
  return ForEachField(value, "CrossBorderValuesRow", kKeys, [&](int, od::value& member) -> Decoded {
    bool is_null = false;
    if (Decoded checked = ConsumeIfNull(member, is_null); !checked || is_null) return checked;
    if (seen) row.Columns = Nomination();  // a repeated key replaces the earlier record
    seen = true;
    return DecodeNomination(member, row.Columns);
  });
}

Decoded DecodePage(od::value& value, CurrentPageType& page) {
  static constexpr KeyMatcher kKeys(kPageKeys);
  return ForEachField(value, "CurrentPageType", kKeys, [&](int index, od::value& member) -> Decoded {
    switch (index) {
      case 0: return DecodeInt64(member, page.PageNumber);
      case 1: return DecodeInt64(member, page.PageLenght);
      default: return DecodeBool(member, page.Last);
    }
  });
}

// `rows` counts the rows of all members of one response, each before it is
// decoded, so that a response of countless tiny rows fails before it costs
// memory.
Decoded DecodeRecord(od::value& value, NominationsResponseRecord& record, size_t& rows) {
  static constexpr KeyMatcher kKeys(kRecordKeys);
  return ForEachField(value, "NominationsResponseRecord", kKeys, [&](int index, od::value& member) -> Decoded {
    bool is_null = false;
    switch (index) {
      case 0:
        if (Decoded checked = ConsumeIfNull(member, is_null); !checked || is_null) return checked;
        record.Rows.clear();
        return ForEachElement(member, "[]CrossBorderValuesRow", [&](size_t, od::value& element) -> Decoded {
          if (++rows > kMaxRecordsPerResponse) return Failure("too many rows");
          record.Rows.emplace_back();
          return DecodeRow(element, record.Rows.back());
        });
      case 1: return DecodeInt64(member, record.RowCount);
      case 2: return DecodeBool(member, record.HasMoreRows);
      case 3:
        if (Decoded checked = ConsumeIfNull(member, is_null); !checked || is_null) return checked;
        record.CurrentPage = CurrentPageType();
        return DecodePage(member, record.CurrentPage);
      default:
        if (Decoded checked = ConsumeIfNull(member, is_null); !checked || is_null) return checked;
        record.ParametersValidationResult.clear();
        return ForEachElement(member, "[]interface {}", [&](size_t, od::value& element) {
          return CaptureValue(element, record.ParametersValidationResult.emplace_back());
        });
    }
  });
}

}  // namespace

Result<std::vector<Nomination>> NominationsResponseRecord::Flatten(const Context& /*ctx*/, std::string_view body) const {
  constexpr std::string_view kTarget = "map[string]NominationsResponseRecord";
  // Decoded members live in per-thread records whose lists keep their
  // capacity from one response to the next, so the rows of every day do not
  // land in fresh memory. Only emptied (moved-from or cleared) rows stay.
  struct Members {
    NominationsResponseRecord nominations;
    NominationsResponseRecord other;
  };
  Members& members = PerThread<Members>();
  NominationsResponseRecord& nominations_member = members.nominations;
  NominationsResponseRecord& other_member = members.other;
  bool found = false;
  size_t rows = 0;
  Result<void> decoded = DecodeDocument(body, kTarget, [&](od::value& root) {
    return ForEachField(root, kTarget, [&](std::string_view key, od::value& member) {
      // Every member must have the record's shape; only one is kept, and a
      // repeated one replaces the earlier.
      NominationsResponseRecord& record = key == kNominationsMember ? nominations_member : other_member;
      found = found || key == kNominationsMember;
      Reset(record);
      return DecodeRecord(member, record, rows);
    });
  });
  Reset(other_member);
  if (!decoded) {
    Reset(nominations_member);
    if (rows > kMaxRecordsPerResponse) return Failf("the response holds more than {} records", kMaxRecordsPerResponse);
    return Fail(decoded.error());
  }
  if (!found) return Failf("'{}' is missing in the data", kNominationsMember);

  // Collecting the rows cannot fail and does not watch `ctx`, so it runs
  // right here: a worker thread would only add its start-up and a trip of
  // every record through another core's cache.
  std::vector<Nomination> nominations;
  nominations.reserve(nominations_member.Rows.size());
  for (CrossBorderValuesRow& row : nominations_member.Rows) nominations.push_back(std::move(row.Columns));
  return nominations;
}

}  // namespace zentiq
