// Process metrics in the Prometheus text exposition format (version 0.0.4).
//
// A Registry owns metric families: counters and gauges, each with a fixed
// list of label names. A labelled child is found once with With() and kept;
// updating it is one relaxed atomic operation, so counters cost nothing
// measurable on hot paths.
//
//   auto& published = registry.AddCounter("zentiq_messages_published_total",
//                                          "Messages published, per message type.", {"message_type"});
//   published.With({"ifa_nominations"}).Add();
//   std::string text = registry.Render();
//
// Thread safety: every member may be called from any thread. References
// returned by AddCounter(), AddGauge() and With() stay valid as long as
// the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zentiq::metrics {

class Counter {
 public:
  static constexpr std::string_view kType = "counter";
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  static constexpr std::string_view kType = "gauge";
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// One metric name with its children, one per combination of label values.
template <typename Metric>
class Family {
 public:
  using MetricType = Metric;

  Family(std::string name, std::string help, std::vector<std::string> label_names)
      : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

  // The child with these label values (as many as there are label names),
  // made on first use.
  Metric& With(const std::vector<std::string>& label_values) {
    {
      std::shared_lock lock(mutex_);
      if (auto it = index_.find(label_values); it != index_.end()) return *it->second;
    }
    std::unique_lock lock(mutex_);
    auto [it, added] = index_.try_emplace(label_values, nullptr);
    if (added) it->second = &children_.emplace_back();
    return *it->second;
  }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }

  // Calls `visit` with each child's label values and value, in label order.
  template <typename Visit>
  void ForEach(Visit visit) const {
    std::shared_lock lock(mutex_);
    for (const auto& [values, metric] : index_) visit(label_names_, values, metric->Value());
  }

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  mutable std::shared_mutex mutex_;
  std::map<std::vector<std::string>, Metric*> index_;
  std::deque<Metric> children_;  // never moves its elements
};

class Registry {
 public:
  Family<Counter>& AddCounter(std::string name, std::string help, std::vector<std::string> label_names = {}) {
    return Add<Counter>(std::move(name), std::move(help), std::move(label_names));
  }
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> label_names = {}) {
    return Add<Gauge>(std::move(name), std::move(help), std::move(label_names));
  }

  // Every family in the order added: "# HELP", "# TYPE", then one line per
  // child. Label values are escaped (backslash, double quote, line feed).
  std::string Render() const;

 private:
  template <typename Metric>
  Family<Metric>& Add(std::string name, std::string help, std::vector<std::string> label_names) {
    auto family = std::make_unique<Family<Metric>>(std::move(name), std::move(help), std::move(label_names));
    Family<Metric>& added = *family;
    std::lock_guard lock(mutex_);
    families_.emplace_back(std::move(family));
    return added;
  }

  mutable std::mutex mutex_;
  std::vector<std::variant<std::unique_ptr<Family<Counter>>, std::unique_ptr<Family<Gauge>>>> families_;
};

// The registry of the process, made on first use with zentiq_build_info
// and zentiq_start_time_seconds (the time of that first use: call it early).
Registry& Default();

}  // namespace zentiq::metrics
