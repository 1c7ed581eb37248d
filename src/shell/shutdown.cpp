/*
 * Ends the application in order: providers are unloaded first, with the given deadline and the
 * result ignored, then the poller and server tasks are aborted and exit is requested.
 */
#include "shell/shutdown.hpp"

#include "providers/actions.hpp"
#include "providers/provider_set.hpp"

namespace lumivane::shell {

boost::asio::awaitable<void> shutdown_sequence(platform::AppHandle app, state::SharedState state,
                                               std::chrono::milliseconds unload_deadline) {
  (void)co_await providers::unload_all(providers::provider_set(*state), state->settings.live(), unload_deadline);
  state->tasks.shutting_down = true;
  state::abort_task(state->tasks.poller_task);
  state::abort_task(state->tasks.server_task);
  app->request_exit(0);
}

}  // namespace lumivane::shell
