#pragma once
// The management API router (/api/...) and its read-only handlers.
//
// Every handler answers JSON on success; a provider failure is a 502 with the message as
// plain text, a settings file that cannot be written a 500 with plain text. Handlers of
// routes that other parts of the server provide are mounted here; until those exist the
// route answers 501 with a plain text (web::not_available), so replacing one is one line in
// router().
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/network.hpp"
#include "api/settings_routes.hpp"
#include "config/settings.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"
#include "web/router.hpp"

namespace lumivane::api::routes {

// The program that tells the processor's name, with its arguments.
struct GpuProbeCommand {
  std::string program = "/usr/sbin/sysctl";
  std::vector<std::string> args{"-n", "machdep.cpu.brand_string"};
};

struct GpuInfo {
  std::optional<std::string> name;
  std::optional<std::uint64_t> vram_bytes;  // never known
};

// Runs the probe and waits for it: its standard output, decoded as UTF-8 (invalid sequences
// replaced) and trimmed, is the name; a program that cannot start, exits non-zero or prints
// only white space gives no name. Blocks the calling thread.
GpuInfo probe_gpu();
GpuInfo probe_gpu(const GpuProbeCommand& command);

struct RouterOptions {
  GpuProbeCommand gpu_probe;
  // Paces the load watchers of POST /api/models/load; the system clock when null.
  runtime::Clock* clock = nullptr;
  // Finds the LAN address for GET /api/network; api::network::local_lan_ip when null.
  api::network::LanIpSource lan_ip;
  // The certificate work of the saving routes; routes::certificate_work() when a member is null.
  CertificateWork certificates;
};

// The fifteen management routes, in their fixed order.
web::Router router(state::SharedState state, RouterOptions options = {});

// GET /api/health: {"app":"lumivane","ok":true}; reads no state.
boost::asio::awaitable<web::Response> health(web::Request req);
// GET /api/status: the status service's merged view, its written text sent as it is, or its
// gzip copy (Content-Encoding: gzip) when Accept-Encoding takes gzip; Vary: accept-encoding
// either way. Both are made once per change of the view.
boost::asio::awaitable<web::Response> status(state::SharedState state, web::Request req);
// GET /api/boot/providers: the boot-time provider scan.
boost::asio::awaitable<web::Response> provider_scan(state::SharedState state, web::Request req);
// GET /api/system/info: {"gpu_name": name or null, "vram_bytes": null}; the probe runs on the
// blocking pool for each request.
boost::asio::awaitable<web::Response> system_info(GpuProbeCommand command, web::Request req);

// A fresh snapshot of every provider, given the settings and the previous snapshot.
using StatusRefresh = std::function<boost::asio::awaitable<state::StatusSnapshot>(
    config::Settings, std::optional<state::StatusSnapshot>)>;

// The provider refresh refresh_now() uses: through the state's provider set, which must outlive it.
StatusRefresh default_status_refresh(state::AppState& state);

// Ends the mutating routes: refreshes every provider (the last report as the previous one),
// drops the models of cut-off loads that it lists (settle_cut_off_loads, load_drops.hpp) and
// hands the fresh report to the status service, which publishes it with the activities in
// flight merged in and the report's own `updated_at`. A refresh that throws changes and
// publishes nothing. Never fails.
boost::asio::awaitable<void> refresh_now(state::SharedState state);
boost::asio::awaitable<void> refresh_now(state::SharedState state, StatusRefresh refresh);

}  // namespace lumivane::api::routes
