#pragma once
// The one way out of the application: `exit_app`, `tray_menu_exit` and SIGINT/SIGTERM all
// await this sequence. It belongs to the tray module's quit path, hence its namespace.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "platform/platform.hpp"
#include "state/app_state.hpp"

namespace lumivane::shell {

// How long one unload of the shutdown may take; a provider that never answers is given up
// after it, so the exit cannot hang.
inline constexpr std::chrono::milliseconds kShutdownUnloadDeadline = std::chrono::seconds(10);

// Unloads every loaded model (from a fresh status, one at a time, each cut off after
// `unload_deadline`; failures are dropped), sets the shutting-down flag, aborts the status
// poller and then the serve task, and asks the application to exit with code 0. Reads
// neither exit setting, saves nothing, logs nothing and drains no connections.
boost::asio::awaitable<void> shutdown_sequence(platform::AppHandle app, state::SharedState state,
                                               std::chrono::milliseconds unload_deadline = kShutdownUnloadDeadline);

}  // namespace lumivane::shell
