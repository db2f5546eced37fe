/*
 * Runs the work once for each tick taken, until a stop request ends the loop; Start() and Stop()
 * meet through the shared ticker and rendezvous.
 */
#include "scheduling/task.h"

#include <utility>

namespace zentiq {

Result<Task> NewTask(Duration period, std::function<void()> work, Clock& clock) {
  if (period <= Duration::zero()) {
    return Failf("task period must be greater than zero, got {}", FormatDuration(period));
  }
  if (!work) return Fail("task work must not be empty");
  return Task{std::make_shared<Ticker>(period, clock), std::make_shared<StopRendezvous>(),
              std::move(work)};
}

void Task::Start() {
  if (!ticker || !control_chan) return;
  control_chan->BeginLoop();
  // Releases a waiting Stop() however the loop ends.
  struct EndLoop {
    StopRendezvous& stop;
    ~EndLoop() { stop.EndLoop(); }
  } end_loop{*control_chan};
  while (ticker->Wait(*control_chan)) {
    if (work) work();
  }
}

void Task::Stop() {
  // The ticker stops first, so no new tick falls due while Send() waits for the loop.
  if (ticker) ticker->Stop();
  if (control_chan) control_chan->Send();
}

}  // namespace zentiq
