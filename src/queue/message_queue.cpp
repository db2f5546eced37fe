#include "queue/message_queue.h"

#include "core/logger.h"
#include "core/safe_text.h"

namespace zentiq {

Error ErrStaleMessage() { return Error(ErrorCode::kStaleMessage, "message is stale"); }

void LogExpired(std::string_view subscriberId, uint64_t count) {
  Logf("subscriber {}: {} messages expired before delivery", ClientText(subscriberId), count);
}

}  // namespace zentiq
