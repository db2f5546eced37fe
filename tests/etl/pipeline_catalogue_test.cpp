/*
 * Checks the table of pipelines: the names, the exact request each one sends, and the settings,
 * queue and database they have in common. GetPipelines is called once and each entry is compared
 * with a row of expected values, after its clock is replaced by a fixed one. Models and response
 * records must be separate objects per pipeline. A second test fixes the order of the message
 * types, which the lookups by name do not show.
 */
#include "etl/pipelines/pipeline_catalogue.h"

#include <gtest/gtest.h>

#include <set>

#include "core/build_settings.h"
#include "etl/transformation/nominations_response.h"
#include "queue/local/queue.h"
#include "support/scoped_time_zone.h"

namespace zentiq {
namespace {

TEST(PipelineCatalogue, FourPipelinesWithTheirRequestFieldsAndSharedArguments) {
  struct Row {
    const char* name;
    const char* body;  // the request of offset 0 on 15 June 2021
  };
  const Row rows[] = {
      {"ifa_nominations",
       R"({"busDay":"2021-06-14T22:00:00.000Z","icId":402,"icName":"IFA","isOrpAtReceivingEnd":"no",)"
       R"("nomTypeIds":[405,406,407]})"},
      {"ifa2_nominations",
       R"({"busDay":"2021-06-14T22:00:00.000Z","icId":404,"icName":"IFA2","isOrpAtReceivingEnd":"no",)"
       R"("nomTypeIds":[405,406,407]})"},
      {"brit_ned_nominations",
       R"({"busDay":"2021-06-14T22:00:00.000Z","icId":401,"icName":"BritNed","isOrpAtReceivingEnd":"no",)"
       R"("nomTypeIds":[405,406,407]})"},
      {"nemo_link_nominations",
       R"({"busDay":"2021-06-14T22:00:00.000Z","icId":403,"icName":"Nemo Link","isOrpAtReceivingEnd":"no",)"
       R"("nomTypeIds":[405,406,407]})"},
  };
  // The expected busDay, 22:00 UTC on 14 June, is midnight of 15 June two hours ahead of UTC. With
  // the process zone pinned to UTC, those two hours cannot come from the machine's own setting.
  testing::ScopedTimeZone zone("UTC0");
  auto db = Database::Open({"localhost", "postgres", "", "nominations", 5432}, {}).value();
  // Declared before the pipelines, which hold its plain address, and therefore destroyed after
  // them.
  std::unique_ptr<Queue> queue = std::move(*NewQueue(Context::Background(), "Zentiq", nullptr));
  auto pipelines = GetPipelines(db, *queue, 7, 3);

  ASSERT_EQ(pipelines.size(), 4u);
  std::set<const void*> models, responses;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(pipelines.contains(row.name));
    DataPipeline& d = pipelines.at(row.name);
    EXPECT_EQ(d.Name, row.name);
    EXPECT_EQ(d.ResourceEndpoint, "/Nominations/GetCrossBorderOverviewValues");
    EXPECT_EQ(d.CronPattern, build::PipelineSchedule());
    // Four stored members, and getPayload adds busDay as the fifth.
    EXPECT_EQ(d.DefaultPayload.size(), 4u);
    EXPECT_FALSE(d.DefaultPayload.contains("busDay"));
    d.now = [] { return Time::Date(2021, 6, 15, 12, 0, 0, 0, Zone::Utc()); };
    EXPECT_EQ(EncodePayload(d.getPayload(0).value()).value(), row.body);
    EXPECT_FALSE(d.DefaultPayload.contains("busDay")) << "the request is a copy";
    EXPECT_EQ(d.Queue, queue.get());
    EXPECT_EQ(d.Db, db);
    EXPECT_EQ(d.DaysInPast, 7u);
    EXPECT_EQ(d.DaysInFuture, 3u);
    EXPECT_NE(dynamic_cast<const NominationModel*>(d.Model.get()), nullptr);
    EXPECT_NE(dynamic_cast<const NominationsResponseRecord*>(d.ServerResponse.get()), nullptr);
    // Collects addresses: a pointer shared by two pipelines would leave fewer than four.
    models.insert(d.Model.get());
    responses.insert(d.ServerResponse.get());
  }
  EXPECT_EQ(models.size(), 4u) << "each pipeline has a model of its own";
  EXPECT_EQ(responses.size(), 4u) << "each pipeline has a response record of its own";
}

TEST(PipelineCatalogue, MessageTypesAreThePipelineNamesInTableOrder) {
  EXPECT_EQ(GetMessageTypes(), (std::vector<std::string>{"ifa_nominations", "ifa2_nominations",
                                                         "brit_ned_nominations", "nemo_link_nominations"}));
}

}  // namespace
}  // namespace zentiq
