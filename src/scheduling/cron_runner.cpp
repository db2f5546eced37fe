#include "scheduling/cron_runner.h"

#include <system_error>
#include <thread>
#include <utility>

namespace zentiq {
namespace {

// A job counts as due this long before its scheduled time.
constexpr Duration kDueAhead{500};

}  // namespace

CronRunner::CronRunner(Clock& clock) : clock_(clock) {}

Status CronRunner::AddCron(std::string_view cronPattern, const Zone& loc, std::function<void()> task) {
  if (!task) return Fail("cron job must not be empty");
  Cron cron;
  if (Status parsed = cron.schedule.initialize(cronPattern, loc); !parsed) return parsed;
  cron.work = std::move(task);
  // Keys are registration times in nanoseconds; a taken reading moves on
  // to the next free nanosecond.
  int64_t key = clock_.Now().UnixNano();
  while (crons_.contains(key)) ++key;
  crons_.emplace(key, std::move(cron));
  return {};
}

Status CronRunner::AddCron(std::string_view cronPattern, std::function<void()> task) {
  return AddCron(cronPattern, Zone::Utc(), std::move(task));
}

void CronRunner::Start() {
  control_chan_.BeginLoop();
  struct EndLoop {
    StopRendezvous& stop;
    ~EndLoop() { stop.EndLoop(); }
  } end_loop{control_chan_};

  for (const auto& [key, cron] : crons_) {
    const Zone& zone = cron.schedule.loc;
    if (Result<Time> first = cron.schedule.getNextTimestamp(Time(), clock_.Now().In(zone))) {
      next_run_times_.insert_or_assign(key, *first);
    }
    timezones_.insert_or_assign(key, zone);
  }

  while (true) {
    // Sleeping until the earliest run gives the same starts as looking at
    // the jobs continuously, without costing anything in between.
    if (clock_.SleepUntil(EarliestRunTime(), control_chan_)) return;
    RunDueJobs();
  }
}

void CronRunner::Stop() { control_chan_.Send(); }

std::optional<Time> CronRunner::EarliestRunTime() const {
  std::optional<Time> earliest;
  for (const auto& [key, next] : next_run_times_) {
    if (!earliest || next.Before(*earliest)) earliest = next;
  }
  return earliest;
}

void CronRunner::RunDueJobs() {
  for (auto it = next_run_times_.begin(); it != next_run_times_.end();) {
    const int64_t key = it->first;
    const Time scheduled = it->second;
    const Time now = clock_.Now().In(timezones_.at(key));
    if (scheduled.Sub(now) > kDueAhead) {
      ++it;
      continue;
    }
    const Cron& cron = crons_.at(key);
    // A job looked at just before its time moves on as if its time had come;
    // otherwise a calendar schedule would compute the same run again and
    // start it twice. A next run that does not move past this one is
    // dropped like a failed computation, for the same reason.
    const Time reference = now.Before(scheduled) ? scheduled.In(now.GetZone()) : now;
    Result<Time> next = cron.schedule.getNextTimestamp(scheduled, reference);
    if (next && next->After(scheduled)) {
      it->second = *next;
      ++it;
    } else {
      it = next_run_times_.erase(it);
    }
    Launch(cron.work);
  }
}

void CronRunner::Launch(const std::function<void()>& work) {
  try {
    std::thread(work).detach();
  } catch (const std::system_error&) {
    // No thread to be had: run it here rather than lose the run.
    work();
  }
}

}  // namespace zentiq
