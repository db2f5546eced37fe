// How far the peer of a TCP socket has acknowledged what was written to it,
// read from the kernel. A message that is only in the local send buffer
// can still be lost with the connection; one whose every byte the peer's
// TCP stack acknowledged has reached the peer's machine.
//
// Thread safety: plain functions of a descriptor.
#pragma once

#include <cstdint>
#include <optional>

namespace zentiq {

struct SendProgress {
  // Whether every byte written so far was acknowledged by the peer.
  bool all_acknowledged = false;
  // Bytes the peer has acknowledged since the connection began; only ever
  // grows, so a change shows that the peer is still taking data.
  uint64_t acknowledged = 0;
};

// The progress of the connected TCP socket `fd`; std::nullopt when the
// kernel cannot tell (not a TCP socket, or closed). Where the system has no
// way to ask at all (Windows before 10 version 1703, wine), every byte
// written counts as acknowledged: a message is confirmed once written.
std::optional<SendProgress> ReadSendProgress(int fd);

}  // namespace zentiq
