/*
 * Checks the text that a metrics registry renders and that concurrent updates of one counter are
 * not lost. Families appear in the order they were added, each with its help and type lines before
 * its values.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace zentiq::metrics {
namespace {

TEST(Metrics, RendersFamiliesInOrderWithEscapedLabelsAndExactValues) {
  Registry registry;
  auto& runs = registry.AddCounter("x_runs_total", "Runs.", {"pipeline", "result"});
  // The label value holds a quote, a backslash and a newline, the three characters that must be
  // escaped to keep the sample on one line.
  runs.With({"a\"b\\c\nd", "success"}).Add(2);
  auto& seconds = registry.AddGauge("x_seconds", "Seconds.");
  seconds.With({}).Set(0.25);
  registry.AddGauge("x_infinite", "Infinite.").With({}).Set(std::numeric_limits<double>::infinity());
  auto& big = registry.AddGauge("x_big", "Big.");
  // A value this large must be written out in full, not rounded or in exponent form.
  big.With({}).Set(1765843200);

  EXPECT_EQ(registry.Render(),
            "# HELP x_runs_total Runs.\n# TYPE x_runs_total counter\n"
            "x_runs_total{pipeline=\"a\\\"b\\\\c\\nd\",result=\"success\"} 2\n"
            "# HELP x_seconds Seconds.\n# TYPE x_seconds gauge\nx_seconds 0.25\n"
            "# HELP x_infinite Infinite.\n# TYPE x_infinite gauge\nx_infinite +Inf\n"
            "# HELP x_big Big.\n# TYPE x_big gauge\nx_big 1765843200\n");
}

TEST(Metrics, ConcurrentUpdatesOfOneChildAllCount) {
  Registry registry;
  auto& family = registry.AddCounter("x_total", "X.", {"type"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&family] {
      // Each round looks the child up again, so the lookup races along with the increment; a lost
      // update or a duplicate child would leave less than 4 x 10000.
      for (int i = 0; i < 10000; ++i) family.With({"t"}).Add();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(family.With({"t"}).Value(), 40000u);
}

}  // namespace
}  // namespace zentiq::metrics
