#pragma once
// What a force-stop of a model that is still loading asks of its provider: to drop the model
// once the load has ended, so that a cancelled load does not leave the model loaded.
//
//   - Ollama (and an Ollama-type custom provider) is sent an unload request at once; Ollama runs
//     it after the load it is carrying out. A task of its own waits for it, refreshes the
//     providers when it went through and logs a failure.
//   - LM Studio unloads instances, and a load's instance has no id before the load ends: the
//     load is kept in `state->cancelled_loads`, and the next refresh that lists the model's new
//     instance (within CancelledLoads::kKeepFor) unloads it before the status goes out.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/routes.hpp"
#include "config/settings.hpp"
#include "providers/actions.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"

namespace lumivane::api::routes {

// How a provider drops a load that a force-stop cut off.
enum class LoadDropping {
  UnloadNow,   // an unload request at once, which the provider runs after the load
  WhenListed,  // unload the instance once a refresh lists it
};

// "lmstudio" drops when listed; every other provider (Ollama, custom) is asked at once.
LoadDropping load_dropping(std::string_view provider);

// After a force-stop ended loads in progress of the request's model: spawns the unload on
// `executor` (UnloadNow), or records the load with the instance the providers' last report
// shows loaded, timed on `state->clock` (WhenListed).
void drop_after_load(const state::SharedState& state, providers::UnloadRequest request,
                     const boost::asio::any_io_executor& executor);

// A fresh report on its way to the status service: unloads the instances of cut-off loads that
// it lists (one after the other, each within the provider's own time limits; a failure is
// logged), and when it unloaded any, asks the providers again through `refresh`, so the status
// that goes out does not show them. The report comes back unchanged when nothing was listed,
// and also when asking again fails.
boost::asio::awaitable<state::StatusSnapshot> settle_cut_off_loads(state::SharedState state, config::Settings settings,
                                                                   state::StatusSnapshot fresh, StatusRefresh refresh);

}  // namespace lumivane::api::routes
