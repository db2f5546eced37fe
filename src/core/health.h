// What the process knows about its own health: components report a
// problem or that all is well, and /healthz lists the problems.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zentiq {

class Health {
 public:
  // Records the state of `component`: `problem` is a one-line reason, or
  // std::nullopt when the component is well. Replaces its earlier report.
  void Report(const std::string& component, std::optional<std::string> problem);

  // "<component>: <problem>" for every component with a problem, in the
  // order of their names.
  std::vector<std::string> Problems() const;

  // The process's part among several daemons, in its own words ("running
  // the pipelines", "standing by"), shown by /healthz beside its state;
  // std::nullopt (the default) for a process that works alone.
  void SetRole(std::optional<std::string> role);
  std::optional<std::string> Role() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> problems_;
  std::optional<std::string> role_;
};

// The health of the process.
Health& ProcessHealth();

}  // namespace zentiq
