/*
 * Writes the registered metric families as exposition text and holds the process-wide registry.
 * Render walks the families in order, writes a header for each, and passes every child through
 * AppendSample, which adds labels and value to one growing string.
 */
#include "core/metrics.h"

#include <cmath>

#include <fmt/format.h>

#include "core/build_settings.h"
#include "core/time.h"

namespace zentiq::metrics {
namespace {

void AppendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

void AppendValue(std::string& out, double value) {
  // NaN and infinities are spelled out because fmt would write "nan" and "inf", not the spellings
  // used here.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (value == std::floor(value) && std::fabs(value) < 1e15) {
    // Whole numbers below 1e15 fit int64_t easily and print as plain integers, so a counter at 3
    // reads "3".
    fmt::format_to(std::back_inserter(out), "{}", static_cast<int64_t>(value));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& label_names,
                  const std::vector<std::string>& label_values, double value) {
  out += name;
  if (!label_names.empty()) {
    out.push_back('{');
    for (size_t i = 0; i < label_names.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += label_names[i];
      out += "=\"";
      // A child with fewer values than label names gets empty strings for the rest, not a read
      // past the end.
      AppendEscaped(out, i < label_values.size() ? label_values[i] : std::string_view());
      out.push_back('"');
    }
    out.push_back('}');
  }
  out.push_back(' ');
  AppendValue(out, value);
  out.push_back('\n');
}

void AppendHeader(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::string Registry::Render() const {
  // Held for the whole walk, so adding a family waits for it. Counters and gauges can still change
  // meanwhile, so the samples need not belong to one instant.
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& entry : families_) {
    std::visit(
        [&out](const auto& family) {
          using Metric = typename std::decay_t<decltype(*family)>::MetricType;
          AppendHeader(out, family->name(), family->help(), Metric::kType);
          family->ForEach([&out, &family](const std::vector<std::string>& label_names,
                                          const std::vector<std::string>& values, auto value) {
            // Counter values become double here, so counts above 2^53 may be rounded.
            AppendSample(out, family->name(), label_names, values, static_cast<double>(value));
          });
        },
        entry);
  }
  return out;
}

Registry& Default() {
  // The initializer runs once even under concurrent first calls, so the two built-in gauges are
  // added a single time and come before any family a caller adds.
  static Registry& registry = []() -> Registry& {
    static Registry made;
    made.AddGauge("zentiq_build_info", "The running build: always 1, with the version as a label.", {"version"})
        .With({std::string(build::kVersion)})
        .Set(1);
    made.AddGauge("zentiq_start_time_seconds", "Unix time at which the process started.")
        .With({})
        .Set(static_cast<double>(Time::Now().UnixNano()) / 1e9);
    return made;
  }();
  return registry;
}

}  // namespace zentiq::metrics
