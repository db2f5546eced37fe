/*
 * Builds the ready-to-run pipelines from one table of interconnectors, which also supplies the
 * message types, so pipeline names and message types cannot drift apart.
 */
#include "etl/pipelines/pipeline_catalogue.h"

#include <array>
#include <string_view>

#include "core/build_settings.h"
#include "etl/transformation/nominations_response.h"

namespace zentiq {
namespace {

constexpr std::string_view kNominationsResource = "/Nominations/GetCrossBorderOverviewValues";

struct Interconnector {
  std::string_view name;
  int64_t ic_id;
  std::string_view ic_name;
};

// A new row adds both a pipeline and a message type. Names must be unique, because emplace in
// GetPipelines keeps the first entry of a name and drops later ones.
constexpr std::array<Interconnector, 4> kInterconnectors = {{
    {"ifa_nominations", 402, "IFA"},
    {"ifa2_nominations", 404, "IFA2"},
    {"brit_ned_nominations", 401, "BritNed"},
    {"nemo_link_nominations", 403, "Nemo Link"},
}};

}  // namespace

std::unordered_map<std::string, DataPipeline> GetPipelines(std::shared_ptr<Database> db,
                                                          MessageQueue& queue, uint64_t daysInPast,
                                                          uint64_t daysInFuture) {
  std::unordered_map<std::string, DataPipeline> pipelines;
  for (const Interconnector& row : kInterconnectors) {
    DataPipeline d;
    d.Name = row.name;
    d.ResourceEndpoint = kNominationsResource;
    d.CronPattern = build::PipelineSchedule();
    d.Model = std::make_shared<NominationModel>();
    d.DefaultPayload = {
        {"icId", row.ic_id},
        {"icName", row.ic_name},
        {"nomTypeIds", PayloadValue::List{405, 406, 407}},
        {"isOrpAtReceivingEnd", "no"},
    };
    // Only the address is kept, so the pipeline does not extend the queue's life; the database
    // below is shared by reference count.
    d.Queue = &queue;
    d.ServerResponse = std::make_shared<NominationsResponseRecord>();
    d.Db = db;
    d.DaysInPast = daysInPast;
    d.DaysInFuture = daysInFuture;
    // The key is copied from d.Name before the pipeline itself is moved into the map.
    pipelines.emplace(d.Name, std::move(d));
  }
  return pipelines;
}

std::vector<std::string> GetMessageTypes() {
  std::vector<std::string> types;
  for (const Interconnector& row : kInterconnectors) types.emplace_back(row.name);
  return types;
}

}  // namespace zentiq
