/*
 * Maps control bytes to editor keys in one stateless switch.
 */
#include "app/line_keys.h"

namespace zentiq {

KeyPress ControlKey(unsigned char c) {
  switch (c) {
    case '\r':
    // Enter alone keeps its byte, so that ConsoleLineReader::ReadLine can tell CR from LF and drop
    // the LF of a CR LF pair.
    case '\n': return {EditKey::kEnter, c};
    case 0x7F:
    case '\b': return {EditKey::kBackspace};
    case 0x01: return {EditKey::kHome};
    case 0x02: return {EditKey::kLeft};
    case 0x03: return {EditKey::kInterrupt};
    case 0x04: return {EditKey::kEndOfTransmission};
    case 0x05: return {EditKey::kEnd};
    case 0x06: return {EditKey::kRight};
    case 0x0B: return {EditKey::kCutToEnd};
    case 0x0E: return {EditKey::kDown};
    case 0x10: return {EditKey::kUp};
    case 0x15: return {EditKey::kCutToStart};
    case 0x17: return {EditKey::kCutWord};
    default: return {EditKey::kIgnored};
  }
}

}  // namespace zentiq
