#include "state/app_state.hpp"

#include "config/settings_file.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::state {

AppState::AppState(std::uint16_t port, config::Settings initial)
    : settings(std::move(initial)), status(StatusSnapshot::defaults()), configured_port(port), bound_port(port) {}

std::shared_ptr<AppState> AppState::create(config::Settings settings) {
  return std::make_shared<AppState>(std::move(settings));
}

boost::asio::awaitable<config::Settings> settings_snapshot(SharedState state) {
  auto guard = co_await state->settings.read();
  co_return *guard;
}

namespace {

// Saves on the blocking pool and stores the saved copy; the caller holds the save lock.
boost::asio::awaitable<StoreResult> save_then_store(SharedState state, config::Settings settings,
                                                    bool keep_on_failure) {
  // The job is built before the co_await: g++ 12 frees capturing lambdas written inside a
  // co_await expression twice.
  config::Settings settings_kept;
  if (keep_on_failure) settings_kept = settings;
  auto job = [s = std::move(settings)] { return config::save_settings(s); };
  config::SaveResult saved = co_await runtime::spawn_blocking(std::move(job));
  StoreResult result;
  if (!saved) {
    result.error = std::move(saved.error);
    if (keep_on_failure) {
      auto live = co_await state->settings.write();
      *live = std::move(settings_kept);
    }
    co_return result;
  }
  {
    auto live = co_await state->settings.write();
    *live = *saved.saved;
  }
  result.saved = std::move(saved.saved);
  co_return result;
}

}  // namespace

boost::asio::awaitable<StoreResult> save_and_store_settings(SharedState state, config::Settings settings) {
  auto save_lock = co_await state->settings_save.write();
  co_return co_await save_then_store(state, std::move(settings), false);
}

boost::asio::awaitable<StoreResult> update_and_save_settings(SharedState state,
                                                             std::function<void(config::Settings&)> change,
                                                             bool keep_on_failure) {
  auto save_lock = co_await state->settings_save.write();
  config::Settings copy = co_await settings_snapshot(state);
  change(copy);
  co_return co_await save_then_store(state, std::move(copy), keep_on_failure);
}

}  // namespace lumivane::state
