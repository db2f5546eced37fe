// The four nomination pipelines of the system, one per interconnector, and
// the message types under which they publish.
//
//   name                     icId  icName       nomTypeIds       isOrpAtReceivingEnd
//   "ifa_nominations"        402   "IFA"        [405, 406, 407]  "no"
//   "ifa2_nominations"       404   "IFA2"       [405, 406, 407]  "no"
//   "brit_ned_nominations"   401   "BritNed"    [405, 406, 407]  "no"
//   "nemo_link_nominations"  403   "Nemo Link"  [405, 406, 407]  "no"
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "etl/pipelines/data_pipeline.h"
#include "etl/loading/database.h"
#include "queue/message_queue.h"

namespace zentiq {

// The four pipelines by name (each key equals the pipeline's Name; the map
// has no order to rely on). Each has the resource path
// "/Nominations/GetCrossBorderOverviewValues", the build's pipeline
// schedule (build::PipelineSchedule(), "@every 1h0m" by default), a
// DefaultPayload of the four fields of its row, and a NominationModel and a
// NominationsResponseRecord of its own; `db`, `queue` (the publishing point,
// served by the MessageServer), `daysInPast` and `daysInFuture` are the same
// in all four. `queue` must outlive the pipelines' runs. Never fails.
std::unordered_map<std::string, DataPipeline> GetPipelines(std::shared_ptr<Database> db,
                                                          MessageQueue& queue, uint64_t daysInPast,
                                                          uint64_t daysInFuture);

// The four pipeline names in the order of the table above.
std::vector<std::string> GetMessageTypes();

}  // namespace zentiq
