/*
 * Counts each refusal by reason before the limiter sees its text, so the metric includes refusals
 * whose lines are left out or empty.
 */
#include "server/opening_refusals.h"

#include <string>

#include "server/server_metrics.h"

namespace zentiq {

namespace {
// Starts both the lines and the limiter's summaries.
constexpr std::string_view kUpgradeError = "websocket upgrade error: ";
}  // namespace

OpeningRefusals::OpeningRefusals(size_t lines_per_window, Duration window)
    : log_(lines_per_window, window, std::string(kUpgradeError)) {}

void OpeningRefusals::Refuse(std::string_view reason, std::string_view log_text) {
  ServerCounters().refusals.With({std::string(reason)}).Add();
  if (log_text.empty()) return;
  std::string line(kUpgradeError);
  line += log_text;
  log_.Log(reason, line);
}

}  // namespace zentiq
