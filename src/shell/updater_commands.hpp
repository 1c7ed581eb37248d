#pragma once
// The updater's page commands on the bridge, and the wiring of the update badge into the
// application.
//
//   "plugin:updater|check": null when nothing is newer, else the update
//     ({"available":true,"version","currentVersion","body","date","rawJson"}); fails with the
//     updater's text ("update endpoint not configured" in a build without one).
//   "plugin:updater|download_and_install": installs the update the last check found (checking
//     again when there was none); null once installed. Its progress messages
//     ({"event":"Started","data":{"contentLength":n|null}}, {"event":"Progress","data":
//     {"chunkLength":n}}, {"event":"Finished"}) go to the bridge channel of its `onEvent`
//     argument (the page's callback), or without one as the event "updater://download-progress".
//     One install runs at a time; a second call fails.
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "platform/platform.hpp"
#include "shell/memory_fwd.hpp"
#include "support/result.hpp"
#include "updater/updater.hpp"

namespace lumivane::shell::updater_commands {

inline constexpr std::string_view kProgressEvent = "updater://download-progress";

// The application's updater, built once from the build's configuration.
support::Result<std::shared_ptr<const updater::Updater>> application_updater();

// Registers the two commands in the shell's memory; `updater` gives the updater each call uses.
// The last update found and the running install are the memory's too.
using UpdaterSource = std::function<support::Result<std::shared_ptr<const updater::Updater>>()>;
void register_commands(Memory& memory, UpdaterSource updater = &application_updater);

// The badge's environment for the application (the runtime's executor, the system clock, the
// application's updater, the launcher entry on the session bus) and the tray's hooks to it,
// both in the shell's memory.
void wire_update_badge(const platform::AppHandle& app, const SharedMemory& memory,
                       const boost::asio::any_io_executor& executor);

}  // namespace lumivane::shell::updater_commands
