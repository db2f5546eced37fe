/*
 * Keeps the latest problem of each component and an optional role behind one mutex, and hands out
 * copies so that readers hold no reference into guarded data.
 */
#include "core/health.h"

namespace zentiq {

void Health::Report(const std::string& component, std::optional<std::string> problem) {
  std::lock_guard lock(mutex_);
  if (problem) {
    problems_.insert_or_assign(component, std::move(*problem));
  } else {
    problems_.erase(component);
  }
}

std::vector<std::string> Health::Problems() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& [component, problem] : problems_) lines.push_back(component + ": " + problem);
  return lines;
}

void Health::SetRole(std::optional<std::string> role) {
  std::lock_guard lock(mutex_);
  role_ = std::move(role);
}

std::optional<std::string> Health::Role() const {
  std::lock_guard lock(mutex_);
  return role_;
}

Health& ProcessHealth() {
  // Built on the first call; the language makes this initialization safe when threads race.
  static Health health;
  return health;
}

}  // namespace zentiq
