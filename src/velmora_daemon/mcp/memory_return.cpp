#include "velmora_daemon/mcp/memory_return.hpp"

#include <malloc.h>

namespace velmora::daemon::mcp {

void MemoryReturn::let_go(std::size_t bytes, bool idle) {
  const std::size_t since = state_->since.fetch_add(bytes) + bytes;
  if (bytes < kLargeBytes && !(idle && since >= kIdleBytes)) return;
  // One at a time: what is let go while a trim runs waits for the next.
  if (state_->trimming.exchange(true)) return;
  state_->since = 0;
  thread_.submit([state = state_] {
    (void)::malloc_trim(0);
    ++state->returns;
    state->trimming = false;
  });
}

}  // namespace velmora::daemon::mcp
