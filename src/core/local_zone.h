// The machine's local time zone as the system reports it: the offset east
// of UTC and the abbreviation in force at an instant. Internal to core:
// Zone::Local() is the way in.
//
// Thread safety: safe from any thread; the zone is read once, at the
// first call, from the environment (TZ) or the system.
#pragma once

#include <cstdint>
#include <string>

namespace zentiq::local_zone {

struct Reading {
  std::string abbreviation;  // "BST", "CET"; empty where the system names none
  int seconds_east = 0;
};

// The local zone at `unix_seconds`; UTC when the system cannot tell.
Reading At(int64_t unix_seconds);

}  // namespace zentiq::local_zone
