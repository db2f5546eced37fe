// What a Windows service tells the Service Control Manager about itself
// (the fields of SERVICE_STATUS), as the daemon goes from start to stop.
// Pure logic, so that the rules are tested on every system; the values are
// those of winsvc.h.
//
//   Start()            START_PENDING, wait hint kStartWaitHint
//   Ready()            RUNNING, stop, pre-shutdown and shutdown accepted
//                      (ignored once a stop began: the service never runs
//                      again)
//   Stopping()         STOP_PENDING, wait hint kStopWaitHint, nothing
//                      accepted (a second stop cannot be asked for)
//   Stopped(status)    STOPPED with the process's exit status: 0 is
//                      NO_ERROR, any other status ERROR_SERVICE_SPECIFIC_ERROR
//                      with the status as the service's own code, so that
//                      the manager's recovery (restart) takes it as a failure
//   Tick()             while pending, the next checkpoint: the manager
//                      sees progress and waits on
//
// Thread safety: none; the caller holds a lock.
#pragma once

#include <cstdint>

namespace zentiq {

struct ServiceStatusFields {
  uint32_t current_state = 0;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;  // milliseconds

  friend bool operator==(const ServiceStatusFields&, const ServiceStatusFields&) = default;
};

class ServiceStatus {
 public:
  // winsvc.h and winerror.h.
  static constexpr uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;
  static constexpr uint32_t kAcceptStop = 0x1, kAcceptShutdown = 0x4, kAcceptPreshutdown = 0x100;
  static constexpr uint32_t kNoError = 0, kServiceSpecificError = 1066;
  // The database connection and the queue take seconds; the ticks keep
  // the manager waiting as long as they go on.
  static constexpr uint32_t kStartWaitHint = 30'000;
  static constexpr uint32_t kStopWaitHint = 10'000;
  // How often a pending service should Tick(): well within the wait hints.
  static constexpr uint32_t kTickMilliseconds = 2'000;

  const ServiceStatusFields& Start();
  const ServiceStatusFields& Ready();
  const ServiceStatusFields& Stopping();
  const ServiceStatusFields& Stopped(int exit_status);
  // Null when the service is not pending: nothing to report.
  const ServiceStatusFields* Tick();

  const ServiceStatusFields& fields() const { return fields_; }
  bool pending() const {
    return fields_.current_state == kStartPending || fields_.current_state == kStopPending;
  }

 private:
  ServiceStatusFields fields_;
};

}  // namespace zentiq
