#pragma once
// The long-lived tasks of the application, kept so that the shutdown can stop them. Runtime
// thread only.
#include <optional>
#include <utility>

#include "runtime/task.hpp"

namespace lumivane::state {

struct TaskRegistry {
  std::optional<runtime::TaskHandle> poller_task;
  std::optional<runtime::TaskHandle> server_task;
  // Set once the shutdown sequence has begun; the poller ends at the top of its next pass.
  bool shutting_down = false;
};

// Takes the handle out of `slot` and aborts its task; nothing when the slot is empty.
inline void abort_task(std::optional<runtime::TaskHandle>& slot) {
  std::optional<runtime::TaskHandle> handle = std::exchange(slot, std::nullopt);
  if (handle) handle->abort();
}

}  // namespace lumivane::state
