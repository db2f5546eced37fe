// What the pipelines report about their runs: counters and gauges in the
// process's metrics registry, and the process health (a pipeline whose last
// run failed is a problem until a later run succeeds). The health line names
// only the step ("last run failed at extract (see the log)"): /healthz
// answers any client, and an error's text may name hosts, the database or
// SQL. The run's error goes to the log, as the pipeline's job writes it.
//
//   PipelineRunReport report(d.Name);    // at the start of a run
//   report.DayStored(records.size());   // after each stored day
//   report.Failed("extract");           // or report.Succeeded() at the end
//
// Thread safety: any number of reports at once, for one pipeline or several.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>


namespace zentiq {

class PipelineRunReport {
 public:
  explicit PipelineRunReport(std::string pipeline);
  // Makes every series of `pipeline` exist before its first run: counters
  // at zero, and the time of the last successful run at 0 (never), so that
  // an alert on that time also covers a pipeline that never succeeded.
  static void Declare(const std::string& pipeline);
  PipelineRunReport(const PipelineRunReport&) = delete;
  PipelineRunReport& operator=(const PipelineRunReport&) = delete;

  void DayStored(size_t records);
  // The run ended well: counted as a success, its end is the time of the
  // last successful run, and the pipeline is healthy again.
  void Succeeded();
  // The run ended at `step` ("extract", "transform" or "load").
  void Failed(std::string_view step);

 private:
  void Finish(std::string_view result);

  const std::string pipeline_;
  const std::chrono::steady_clock::time_point started_;
};

}  // namespace zentiq
