#pragma once
// Start-up of the local server: the one router of the application, the dashboard's static
// files, the cross-origin layer, the port choice and the serve task.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/cors.hpp"
#include "runtime/task.hpp"
#include "appcontext/embedded_files.hpp"
#include "state/app_state.hpp"
#include "web/listener.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"

namespace lumivane::api {

inline constexpr std::string_view kLogTarget = "lumivane::server";
inline constexpr std::string_view kPortVariable = "LUMIVANE_SERVER_PORT";

// Every port from `preferred` to preferred + 50 (cut at 65535), then `fallback`; a port
// already listed is not listed again.
std::vector<std::uint16_t> port_candidates(std::uint16_t fallback, std::uint16_t preferred);

using web::bind_and_hold;
using web::BoundListener;

// The value of LUMIVANE_SERVER_PORT read as a port: white space at both ends removed, then
// an optional "+" and decimal digits up to 65535. nullopt when refused.
std::optional<std::uint16_t> parse_port_value(std::string_view value);
// LUMIVANE_SERVER_PORT="{value}" is not a valid u16 port number
std::string invalid_port_message(std::string_view value);

// The dashboard's directory: the first of the candidates beside the executable that holds an
// index.html, else the build tree's ui/build directory.
std::filesystem::path static_dir_path();
// The candidates static_dir_path() looks at, in order, for an executable at `exe`.
std::vector<std::filesystem::path> static_dir_candidates(const std::filesystem::path& exe);
// Whether the server has a dashboard to serve: static_dir_path() holds an index.html, or the
// executable's embedded table does (the server serves that table when no folder is found).
bool static_available();

// What the start needs of its caller besides the state and the two routers.
// A route handler that is given the shared state ahead of the request.
using StateHandler = std::function<boost::asio::awaitable<web::Response>(state::SharedState, web::Request)>;

struct StartHooks {
  // Reports a boot stage ("tls", "binding") without a message.
  std::function<void(std::string_view stage)> report_stage;
  // Starts the status poller; nothing when unset.
  std::function<void(const state::SharedState&)> start_poller;
  // The handler of GET /api/ws (given the shared state); a 501 answer when unset.
  StateHandler ws_handler;
  // The dashboard's directory; static_dir_path() when unset. A directory without an index.html
  // counts as none: the embedded files alone are served then.
  std::optional<std::filesystem::path> static_dir;
  // The dashboard's files built into the executable; appcontext::dashboard_files() when unset.
  std::optional<appcontext::FileTable> embedded_files;
};

struct StartResult {
  std::optional<runtime::TaskHandle> task;  // the serve task
  std::string error;                        // the failure message when there is no task
  explicit operator bool() const { return task.has_value(); }
};

// Builds the application's router (management and model routes, the gateway router, /api/ws
// and the telemetry router, all behind the access gate; /tray-menu and the static files
// outside it; the cross-origin layer and the frame guard around everything), starts the
// poller, binds the port (LUMIVANE_SERVER_PORT first when set, then the scan from
// server_port, then public_port), binds [::1] at the same port too (recording in the state
// whether that worked, see state::Ipv6Loopback; a failure other than a machine without IPv6
// loopback is one WARN) and spawns the serve task on the caller's executor. A failure is
// logged at ERROR and returned.
boost::asio::awaitable<StartResult> start(state::SharedState state, web::Router gateway_router,
                                          web::Router telemetry_router, StartHooks hooks = {});

// The whole server as one handler, as start() builds it.
web::Handler build_app(const state::SharedState& state, web::Router gateway_router, web::Router telemetry_router,
                       StateHandler ws_handler, std::shared_ptr<const web::static_files::Site> site,
                       bool serve_on_lan);

// Whether the listener serves TLS for these settings (the log line and every page or browser
// address use "https" then).
inline bool serves_tls(bool tls_enabled) { return tls_enabled; }

}  // namespace lumivane::api
