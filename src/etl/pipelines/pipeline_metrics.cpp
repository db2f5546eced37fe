/*
 * Turns the events of one pipeline run into changes of process-wide series and of the process
 * health. Construction creates the pipeline's series and starts the clock, DayStored adds to the
 * totals as the run goes on, and either Succeeded or Failed closes the run through Finish.
 */
#include "etl/pipelines/pipeline_metrics.h"

#include "core/health.h"
#include "core/metrics.h"
#include "core/time.h"

namespace zentiq {
namespace {

struct PipelineMetrics {
  metrics::Family<metrics::Counter>& runs;
  metrics::Family<metrics::Counter>& failures;
  metrics::Family<metrics::Gauge>& last_success;
  metrics::Family<metrics::Gauge>& last_duration;
  metrics::Family<metrics::Counter>& days;
  metrics::Family<metrics::Counter>& records;
};

PipelineMetrics& Metrics() {
  // Registered at the first call; concurrent first callers wait for this one initialization, and
  // later calls reuse the same references.
  static PipelineMetrics pipeline = [] {
    metrics::Registry& registry = metrics::Default();
    return PipelineMetrics{
        registry.AddCounter("zentiq_pipeline_runs_total", "Pipeline runs, by result (success or failure).",
                            {"pipeline", "result"}),
        registry.AddCounter("zentiq_pipeline_run_failures_total",
                            "Failed pipeline runs, by the step that failed (extract, transform or load).",
                            {"pipeline", "step"}),
        registry.AddGauge("zentiq_pipeline_last_success_timestamp_seconds",
                          "Unix time at which the last successful run of the pipeline ended; 0 before the first.", {"pipeline"}),
        registry.AddGauge("zentiq_pipeline_last_run_duration_seconds", "Duration of the pipeline's last run.",
                          {"pipeline"}),
        registry.AddCounter("zentiq_pipeline_days_stored_total", "Business days published and stored.",
                            {"pipeline"}),
        registry.AddCounter("zentiq_pipeline_records_stored_total", "Nomination records published and stored.",
                            {"pipeline"}),
    };
  }();
  return pipeline;
}

}  // namespace

void PipelineRunReport::Declare(const std::string& pipeline) {
  PipelineMetrics& m = Metrics();
  m.runs.With({pipeline, "success"});
  m.runs.With({pipeline, "failure"});
  m.days.With({pipeline});
  m.records.With({pipeline});
  m.last_success.With({pipeline});
}

PipelineRunReport::PipelineRunReport(std::string pipeline)
    : pipeline_(std::move(pipeline)), started_(std::chrono::steady_clock::now()) {
  // Reads the member, since the parameter has been moved from by now.
  Declare(pipeline_);
}

void PipelineRunReport::DayStored(size_t records) {
  Metrics().days.With({pipeline_}).Add();
  Metrics().records.With({pipeline_}).Add(records);
}

void PipelineRunReport::Succeeded() {
  // Finish counts one run per call, so a report needs exactly one closing call; a report destroyed
  // without one counts no run.
  Finish("success");
  // Unix time needs the wall clock, here in seconds with a fraction: 1500000000 ns gives 1.5.
  Metrics().last_success.With({pipeline_}).Set(static_cast<double>(Time::Now().UnixNano()) / 1e9);
  // std::nullopt clears the problem that a failed run reported under the same key.
  ProcessHealth().Report("pipeline " + pipeline_, std::nullopt);
}

void PipelineRunReport::Failed(std::string_view step) {
  // The last-success gauge keeps its old value, so its age grows while runs fail.
  Finish("failure");
  Metrics().failures.With({pipeline_, std::string(step)}).Add();
  // /healthz answers anyone who reaches the port: the error itself, which
  // may name hosts, the database or SQL, goes only to the log.
  ProcessHealth().Report("pipeline " + pipeline_, "last run failed at " + std::string(step) + " (see the log)");
}

void PipelineRunReport::Finish(std::string_view result) {
  Metrics().runs.With({pipeline_, std::string(result)}).Add();
  // The steady clock keeps changes of the system time out of the duration.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
  Metrics().last_duration.With({pipeline_}).Set(took.count());
}

}  // namespace zentiq
