/*
 * Builds the shared state; both ports are read back from the settings member, so it must be
 * initialised before them.
 */
#include "state/app_state.hpp"

namespace lumivane::state {

AppState::AppState(config::Settings initial)
    : settings(std::move(initial)),
      configured_port(settings.live().server_port),
      bound_port(settings.live().server_port) {}

std::shared_ptr<AppState> AppState::create(config::Settings settings) {
  return std::make_shared<AppState>(std::move(settings));
}

}  // namespace lumivane::state
