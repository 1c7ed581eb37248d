#pragma once
// The one way out of the application: `exit_app`, `tray_menu_exit` and SIGINT/SIGTERM all
// await this sequence. It belongs to the tray module's quit path, hence its namespace.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "platform/platform.hpp"
#include "state/app_state.hpp"

namespace lumivane::shell {

// How long the shutdown's unloads may take together; providers that do not answer are given
// up after it, so the exit cannot hang, however many models are loaded.
inline constexpr std::chrono::milliseconds kShutdownUnloadDeadline = std::chrono::seconds(10);

// Unloads every loaded model (from a fresh status, one at a time, all within
// `unload_deadline`: the unload running when it passes is cut off and the rest are skipped
// with one WARN; failures are dropped), sets the shutting-down flag, aborts the status poller
// and then the serve task, and asks the application to exit with code 0. Reads neither exit
// setting, saves nothing and drains no connections.
boost::asio::awaitable<void> shutdown_sequence(platform::AppHandle app, state::SharedState state,
                                               std::chrono::milliseconds unload_deadline = kShutdownUnloadDeadline);

}  // namespace lumivane::shell
