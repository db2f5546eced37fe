// Settings the run script passes to the smoke tests through the environment.
#pragma once

#include <cstdlib>
#include <string>

namespace zentiq::smoke {

// The value of the environment variable `name`; empty when it is unset.
inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace zentiq::smoke
