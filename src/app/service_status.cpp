/*
 * Keeps one status record and moves it through its states; each change of state replaces the whole
 * record, so fields not named there fall back to zero.
 */
#include "app/service_status.h"

namespace zentiq {

const ServiceStatusFields& ServiceStatus::Start() {
  fields_ = {.current_state = kStartPending, .check_point = 1, .wait_hint = kStartWaitHint};
  return fields_;
}

const ServiceStatusFields& ServiceStatus::Ready() {
  if (fields_.current_state == kStartPending) {
    fields_ = {.current_state = kRunning, .controls_accepted = kAcceptStop | kAcceptShutdown | kAcceptPreshutdown};
  }
  return fields_;
}

const ServiceStatusFields& ServiceStatus::Stopping() {
  // A repeated stop leaves the record alone, so the checkpoint does not fall back to 1.
  if (fields_.current_state != kStopPending && fields_.current_state != kStopped) {
    fields_ = {.current_state = kStopPending, .check_point = 1, .wait_hint = kStopWaitHint};
  }
  return fields_;
}

const ServiceStatusFields& ServiceStatus::Stopped(int exit_status) {
  fields_ = {.current_state = kStopped};
  if (exit_status != 0) {
    fields_.win32_exit_code = kServiceSpecificError;
    fields_.service_specific_exit_code = static_cast<uint32_t>(exit_status);
  }
  return fields_;
}

const ServiceStatusFields* ServiceStatus::Tick() {
  if (!pending()) return nullptr;
  // Start() and Stopping() set 1, so the first tick after either reports 2.
  ++fields_.check_point;
  return &fields_;
}

}  // namespace zentiq
