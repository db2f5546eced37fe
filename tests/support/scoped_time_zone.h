// Sets the process's local zone (TZ) for the life of the object.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/test_platform.h"

namespace zentiq::testing {

class ScopedTimeZone {
 public:
  // `tz` in any form TZ takes: "UTC0", "JST-9", "GMT0BST,M3.5.0/1,M10.5.0".
  explicit ScopedTimeZone(const std::string& tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    SetEnv("TZ", tz.c_str());
    ResetLocalZone();
  }
  ~ScopedTimeZone() {
    if (old_) {
      SetEnv("TZ", old_->c_str());
    } else {
      UnsetEnv("TZ");
    }
    ResetLocalZone();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace zentiq::testing
