/*
 * Runs one pipeline over its window of days, finishing extract, transform and load for a day
 * before starting the next. Run reads the clock once and hands that time to every day, while a
 * report object follows the outcome. The first failing step ends the run, and its error goes back
 * to the caller.
 */
#include "etl/pipelines/data_pipeline.h"

#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/copy_map.h"
#include "core/logger.h"
#include "etl/record/business_day.h"
#include "etl/transformation/nomination_json.h"
#include "etl/pipelines/pipeline_metrics.h"

namespace zentiq {
namespace {

// Offsets are int64_t, and the negative of this limit still fits in one.
constexpr uint64_t kLargestWindowSide = std::numeric_limits<int64_t>::max();

}  // namespace

Status DataPipeline::Run(const Context& ctx) const {
  // Must come before the casts below, which would turn larger values into wrong offsets.
  if (DaysInPast > kLargestWindowSide || DaysInFuture > kLargestWindowSide) {
    return Failf("days in past {} and days in future {} must each be at most {}", DaysInPast, DaysInFuture,
                 kLargestWindowSide);
  }
  // With 1 day in the past and 1 in the future the loop visits -1, 0 and 1; with 0 and 0 it visits
  // today alone.
  const int64_t first = -static_cast<int64_t>(DaysInPast);
  const int64_t last = static_cast<int64_t>(DaysInFuture);
  PipelineRunReport report(Name);
  auto failed = [&report](std::string_view step, Error error) {
    report.Failed(step);
    return Fail(std::move(error));
  };
  const Time firing = now();
  for (int64_t offset = first;; ++offset) {
    // The request and the message id both take the day from `firing`.
    Result<std::string> body = extract(offset, firing);
    if (!body) return failed("extract", body.error());
    Result<std::vector<Nomination>> records = transform(ctx, *body);
    if (!records) return failed("transform", records.error());
    Result<std::string> day = BusinessDayText(firing, offset);
    // The offset is a mere fallback, since extract has already built the same day text for its
    // request.
    const std::string messageId = fmt::format("{} {} {}", Name, day ? *day : std::to_string(offset), firing.Unix());
    if (Status loaded = load(ctx, *records, messageId); !loaded) return failed("load", loaded.error());
    report.DayStored(records->size());
    if (offset == last) break;  // before ++ could pass INT64_MAX
  }
  report.Succeeded();
  return {};
}

Result<RequestPayload> DataPipeline::getPayload(int64_t offset, const Time& firing) const {
  RequestPayload payload;
  CopyMapToMap(payload, DefaultPayload, std::set<std::string, std::less<>>{});
  Result<std::string> bus_day = BusinessDayText(firing, offset);
  if (!bus_day) return Fail(bus_day.error());
  // Replaces any "busDay" that DefaultPayload may carry.
  payload.insert_or_assign("busDay", std::move(*bus_day));
  return payload;
}

Result<std::string> DataPipeline::extract(int64_t offset, const Time& firing) const {
  Result<RequestPayload> payload = getPayload(offset, firing);
  if (!payload) return Fail(payload.error());
  return Extract(Rnp, ResourceEndpoint, *payload);
}

Result<std::vector<Nomination>> DataPipeline::transform(const Context& ctx, std::string_view body) const {
  return ServerResponse->Flatten(ctx, body);
}

Status DataPipeline::load(const Context& /*ctx*/, std::span<const Nomination> records,
                          std::string_view messageId) const {
  Result<std::string> batch = WriteNominationsJson(records);
  if (!batch) return Fail(batch.error());
  if (Queue == nullptr) return Fail("queue was not opened yet");
  // Asked after encoding, directly before the publish, so the answer is as recent as possible.
  if (BeforePublish) {
    if (Status may = BeforePublish(); !may) return may;
  }
  // Publishing comes first: a refused batch returns here and never reaches the database.
  if (Status published = Queue->Publish(Name, *batch, messageId); !published) return published;
  if (Status stored = Model->Create(*batch, *Db); !stored) return stored;
  PrintToStandardOutput(fmt::format("{} successfully saved\n", Name));
  return {};
}

}  // namespace zentiq
