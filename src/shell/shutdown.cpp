#include "shell/shutdown.hpp"

#include <optional>

#include "providers/actions.hpp"

namespace lumivane::shell {

namespace {

// Takes the handle out under the field's write lock and aborts the task after releasing it.
boost::asio::awaitable<void> abort_task(runtime::RwLock<std::optional<runtime::TaskHandle>>& slot) {
  std::optional<runtime::TaskHandle> handle;
  {
    auto guard = co_await slot.write();
    handle = std::exchange(*guard, std::nullopt);
  }
  if (handle) handle->abort();
}

}  // namespace

boost::asio::awaitable<void> shutdown_sequence(platform::AppHandle app, state::SharedState state,
                                               std::chrono::milliseconds unload_deadline) {
  config::Settings settings = co_await state::settings_snapshot(state);
  (void)co_await providers::unload_all(std::move(settings), unload_deadline);
  state->shutting_down.store(true, std::memory_order_release);
  co_await abort_task(state->poller_task);
  co_await abort_task(state->server_task);
  app->request_exit(0);
}

}  // namespace lumivane::shell
