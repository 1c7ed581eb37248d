/*
 * Unloads models whose load was cancelled, along one of two paths chosen by provider.
 * drop_after_load either spawns a task that unloads and then refreshes, or adds an entry to
 * state->cancelled_loads. settle_cut_off_loads later matches those entries against a fresh report,
 * unloads what it lists and asks for a new report. A failed unload is logged and not queued again
 * here.
 */
#include "api/load_drops.hpp"
#include "providers/provider_ref.hpp"
#include "providers/provider_set.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "support/log.hpp"

namespace lumivane::api::routes {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "lumivane::api";

// The instance of exactly this model that the report shows loaded and done loading.
std::optional<std::string> loaded_instance(const state::StatusSnapshot& report, const std::string& provider,
                                           const std::string& model) {
  // A record that is still loading or has no instance id is passed over; the first full match
  // wins.
  for (const state::ModelRecord& m : report.models)
    if (m.provider == provider && m.name == model && m.loaded && !m.loading && m.instance_id) return m.instance_id;
  return std::nullopt;
}

void log_failed_drop(const std::string& provider, const std::string& model, const std::string& error) {
  support::log_warn(kLogTarget, "the model of a cancelled load was not unloaded",
                    {{"provider", provider}, {"model", model}, {"error", error}});
}

asio::awaitable<void> unload_then_refresh(state::SharedState state, providers::UnloadRequest request) {
  // Copied because the request is moved into unload_model, while the failure log still needs both
  // names.
  const std::string provider = request.provider;
  const std::string model = request.model;
  const support::Result<void> unloaded = co_await providers::unload_model(providers::provider_set(*state), state->settings.live(), std::move(request));
  if (!unloaded) {
    log_failed_drop(provider, model, unloaded.error());
    co_return;
  }
  co_await refresh_now(std::move(state));
}

}  // namespace

LoadDropping load_dropping(std::string_view provider) {
  return providers::ProviderRef::of_key(provider).is_lmstudio() ? LoadDropping::WhenListed : LoadDropping::UnloadNow;
}

void drop_after_load(const state::SharedState& state, providers::UnloadRequest request,
                     const asio::any_io_executor& executor) {
  if (load_dropping(request.provider) == LoadDropping::UnloadNow) {
    runtime::spawn(executor, unload_then_refresh(state, std::move(request)));
    return;
  }
  // Must come before the next statement, which moves the provider and model out of the request.
  // The result is empty when no instance was loaded.
  std::optional<std::string> before = loaded_instance(state->status.provider_snapshot(), request.provider, request.model);
  state->cancelled_loads.add(std::move(request.provider), std::move(request.model), std::move(before),
                             state->clock->now());
}

asio::awaitable<state::StatusSnapshot> settle_cut_off_loads(state::SharedState state, config::Settings settings,
                                                            state::StatusSnapshot fresh, StatusRefresh refresh) {
  // With nothing waiting, the report goes back without a look at the clock or a second refresh.
  if (state->cancelled_loads.empty()) co_return fresh;
  const std::vector<state::LoadDrop> drops = state->cancelled_loads.take_listed(fresh, state->clock->now());
  if (drops.empty()) co_return fresh;
  for (const state::LoadDrop& d : drops) {
    providers::UnloadRequest unload{d.provider, d.model, d.instance_id};
    const support::Result<void> unloaded = co_await providers::unload_model(providers::provider_set(*state), settings, std::move(unload));
    // A failure does not end the loop, so the remaining drops are still tried, and the refresh
    // below runs even if each unload failed.
    if (!unloaded) log_failed_drop(d.provider, d.model, unloaded.error());
  }
  try {
    // fresh is passed without a move because it is the fallback returned after the catch.
    co_return co_await refresh(std::move(settings), fresh);
  } catch (const std::exception& e) {
    // Cancellation has to reach the caller; swallowed here, it would look like an ordinary failed
    // refresh and the coroutine would carry on.
    if (runtime::is_cancellation(e)) throw;
  }
  co_return fresh;
}

}  // namespace lumivane::api::routes
