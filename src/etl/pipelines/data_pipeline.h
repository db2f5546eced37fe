// DataPipeline: one named extract-transform-load job for one interconnector.
// Each Run walks the business days from DaysInPast days before today to
// DaysInFuture days after it and, day after day, requests the nominations
// from the RNP service, flattens the answer, publishes the records as one
// JSON array under Name and then upserts the same batch into the database.
//
//   DataPipeline d = GetPipelines(db, queue, 1, 1).at("ifa_nominations");
//   if (Status s = d.Run(ctx); !s) Logf("error: {}: {}", d.Name, s.error().message());
//
// Ownership: a pipeline owns its DefaultPayload and ExtractOptions; it shares
// Model, ServerResponse and Db (copies of a pipeline share them too) and
// only points at the Queue it publishes into, which must outlive every run.
//
// Thread safety: Run and the steps only read the pipeline, so any number of
// runs of one pipeline, or of its copies, may go on at once. The shared
// parts are safe for concurrent use. Filling the fields is not thread-safe:
// fill a pipeline before its first run and leave it alone afterwards.
//
// Blocking: Run blocks on the RNP service, the queue's store and the
// database, one day after another.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "etl/extraction/request_payload.h"
#include "etl/extraction/rnp_client.h"
#include "etl/loading/database.h"
#include "etl/loading/nomination_store.h"
#include "etl/record/nomination.h"
#include "etl/transformation/server_response.h"
#include "queue/message_queue.h"

namespace zentiq {

struct DataPipeline {
  // Pipeline name, message type of its batches, and the name in its
  // success line.
  std::string Name;
  // Resource path of the RNP API ("/Nominations/GetCrossBorderOverviewValues").
  std::string ResourceEndpoint;
  // Schedule of the pipeline; read by whoever schedules it, not by Run.
  std::string CronPattern;
  std::shared_ptr<::zentiq::Model> Model;
  // The fixed request fields; a request adds "busDay" to a copy.
  RequestPayload DefaultPayload;
  // Publishing point: the queue the subscriber server serves (local or on
  // a cluster).
  MessageQueue* Queue = nullptr;
  std::shared_ptr<const ::zentiq::ServerResponse> ServerResponse;
  std::shared_ptr<Database> Db;
  uint64_t DaysInPast = 0;
  uint64_t DaysInFuture = 0;

  // Where and how requests go: the build's RNP origin and CA file.
  ExtractOptions Rnp = BuildExtractOptions();
  // "Now" for the window of days; the wall clock unless a test sets it.
  std::function<Time()> now = Time::Now;
  // Asked before every publish when set; its error ends the run at once,
  // unchanged, before that day is published or stored: a daemon among
  // several asks whether it still holds the pipeline lock.
  std::function<Status()> BeforePublish;

  // Handles the offsets -DaysInPast to +DaysInFuture in ascending order:
  // extract, transform and load of one day before the next. Returns the
  // first failing step's error unchanged; the days before it stay published
  // and stored, the days after it are not requested. `ctx` reaches the
  // transform step only, which does not watch it.
  // Every run is reported (PipelineRunReport): counted by result and
  // failing step, timed, its stored days and records counted, and the
  // pipeline's health set from its outcome.
  // Offsets are signed 64-bit: DaysInPast and DaysInFuture must not exceed
  // INT64_MAX (the command line refuses larger values). Fails with
  //   days in past <n> and days in future <n> must each be at most 9223372036854775807
  // otherwise, before any request.
  Status Run(const Context& ctx) const;

  // The steps of one day, in the order Run calls them.

  // The request of day `offset`: a new map with the entries of
  // DefaultPayload and "busDay" (BusinessDayText of `firing` and `offset`).
  // Run reads the clock once and passes that reading to every day, so that
  // the request and the batch's message id name the same business day even
  // when a run crosses midnight. Fails with BusinessDayText's error.
  Result<RequestPayload> getPayload(int64_t offset, const Time& firing) const;
  // As above with now().
  Result<RequestPayload> getPayload(int64_t offset) const { return getPayload(offset, now()); }
  // Posts the day's request to ResourceEndpoint; gives the response body.
  // Errors of getPayload and of Extract, unchanged.
  Result<std::string> extract(int64_t offset, const Time& firing) const;
  Result<std::string> extract(int64_t offset) const { return extract(offset, now()); }
  // Flatten of ServerResponse, unchanged.
  Result<std::vector<Nomination>> transform(const Context& ctx, std::string_view body) const;
  // Encodes the records as one JSON array ("[]" for none), publishes it with
  // Publish(Name, batch, messageId) and then stores it with
  // Model->Create(batch, *Db),
  // then writes "<Name> successfully saved\n" to standard output. A batch
  // the queue refuses is not stored; one the store refuses stays published.
  // Errors, unchanged: the encoder's ("json: [3].flow: unsupported value:
  // NaN"), "queue was not opened yet" (also without a Queue), BeforePublish's,
  // Publish's, Create's.
  // `messageId` names the batch for a queue shared by several daemons
  // ("<Name> <business day> <firing time in Unix seconds>" from Run), so
  // that a publish retried within the run is stored once.
  Status load(const Context& ctx, std::span<const Nomination> records, std::string_view messageId = {}) const;
};

}  // namespace zentiq
