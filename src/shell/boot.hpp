#pragma once
// The boot task: announces the boot, shows the splash window, starts the local server with
// its stages, finishes the boot itself when no splash window exists, and then starts the
// provider discovery that may correct and save the provider addresses.
//
// Boot progress goes to every page as the event "boot-progress" and the last value is kept in
// the shell's memory for pages that ask later (`last_boot_progress`).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/server.hpp"
#include "platform/platform.hpp"
#include "runtime/task.hpp"
#include "shell/memory_fwd.hpp"
#include "shell/telemetry.hpp"
#include "state/app_state.hpp"
#include "web/router.hpp"

namespace lumivane::shell::boot {

inline constexpr std::string_view kBootProgressEvent = "boot-progress";
inline constexpr std::string_view kLogTarget = "lumivane::boot";

// Stages the boot task announces, in order ("tls" only with TLS on). A failed server start
// is announced as "error" with the failure text as the message.
inline constexpr std::string_view kStageStarting = "starting";
inline constexpr std::string_view kStageTls = "tls";
inline constexpr std::string_view kStageBinding = "binding";
inline constexpr std::string_view kStageReady = "ready";
inline constexpr std::string_view kStageError = "error";

struct BootProgress {
  std::string stage;
  std::optional<std::string> message;
  bool operator==(const BootProgress&) const = default;
};

// {"stage":"binding","message":null}
std::string to_json(const BootProgress& progress);

// Stores the progress as the shell's last one, then sends "boot-progress" to every page (a
// failure to send is dropped). Any thread.
void emit_boot_progress(Memory& memory, platform::App& app, std::string_view stage,
                        std::optional<std::string> message = {});
// A copy of the shell's last progress emitted; none before the first.
std::optional<BootProgress> last_boot_progress(const Memory& memory);

// The pieces of the server that come from other modules. Unset pieces are left out: no
// poller, a 501 on /api/ws, no gateway or telemetry routes.
struct ServerParts {
  // Starts the status poller and stores its task in `tasks.poller_task`.
  std::function<void(const state::SharedState&)> start_poller;
  api::StateHandler ws_handler;
  web::Router gateway_router;
  web::Router telemetry_router;
  // The dashboard's directory; api::static_dir_path() when unset.
  std::optional<std::filesystem::path> static_dir;
};

// What this build has of those pieces; the poller runs on `executor`.
ServerParts default_server_parts(const boost::asio::any_io_executor& executor, const state::SharedState& state,
                                 const shell::telemetry::SharedTelemetry& telemetry);

// The boot task (detached; spawned once by the setup step).
// With TLS served, pages in the windows accept the server's own certificate (certs/cert.pem)
// for 127.0.0.1 and the public host name, and no other.
boost::asio::awaitable<void> trust_own_certificate(platform::App& app, const config::Settings& settings);

boost::asio::awaitable<void> boot_task(platform::AppHandle app, state::SharedState state, SharedMemory memory,
                                       ServerParts parts);

// Probes for Ollama and LM Studio with the two addresses as hints (1.5 s per request), lets
// the settings follow what was found, and saves them only when a URL changed (queued behind
// other saves, so the file and the live settings agree). Logs INFO "provider
// discovery finished" with the found flags `ollama` and `lmstudio`; a failed save is
// logged at WARN and leaves the live settings unchanged.
boost::asio::awaitable<void> provider_discovery_task(std::string ollama_hint, std::string lmstudio_hint,
                                                     state::SharedState state);

}  // namespace lumivane::shell::boot
