/*
 * Wires the management routes into one router and holds the handlers that only report, plus the
 * provider refresh that a settings save ends with. router() fills empty options with defaults
 * once, and the routes keep what they need in their captures. A refresh runs in a fixed order:
 * copy the settings, ask the providers, settle cut-off loads, then replace the provider snapshot.
 */
#include "api/routes.hpp"

#include <nlohmann/json.hpp>

#include "api/load_drops.hpp"
#include "api/models_routes.hpp"
#include "api/settings_routes.hpp"
#include "json/reader.hpp"
#include "providers/provider_set.hpp"
#include "providers/refresh.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "web/content_coding.hpp"

namespace lumivane::api::routes {

GpuInfo probe_gpu() { return probe_gpu(GpuProbeCommand{}); }

// The program goes first, then its arguments. Output of "  Some CPU\n" gives the name "Some CPU";
// a lone newline trims to nothing and leaves the name unset, as a failed run does.
GpuInfo probe_gpu(const GpuProbeCommand& command) {
  GpuInfo info;
  std::vector<std::string> argv{command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  support::Result<support::ToolOutput> ran = support::run_tool(argv);
  if (!ran || !ran->succeeded()) return info;
  std::string name = support::trim_unicode_whitespace(support::utf8_lossy(ran->out));
  if (!name.empty()) info.name = std::move(name);
  return info;
}

boost::asio::awaitable<web::Response> health(web::Request) {
  co_return web::Response::json(200, R"({"app":"lumivane","ok":true})");
}

boost::asio::awaitable<web::Response> status(state::SharedState state, web::Request req) {
  if (web::accepts_gzip(req)) {
    web::Response res = web::Response::json(200, state->status.view_gzip());
    res.headers.add("Content-Encoding", "gzip");
    // Both branches send Vary: a cache that was not told could give the gzip copy to a client that
    // did not ask for it.
    res.headers.add("Vary", "accept-encoding");
    co_return res;
  }
  web::Response res = web::Response::json(200, state->status.view_text());
  res.headers.add("Vary", "accept-encoding");
  co_return res;
}

boost::asio::awaitable<web::Response> provider_scan(state::SharedState state, web::Request req) {
  const state::ProviderScan& scan = state->status.scan();
  co_return web::Response::json(200, json::to_json(scan));
}

boost::asio::awaitable<web::Response> system_info(GpuProbeCommand command, web::Request) {
  // The job owns a copy of the command, so the blocking thread does not read this coroutine's
  // frame.
  auto job = [command] { return probe_gpu(command); };
  GpuInfo info = co_await runtime::spawn_blocking(std::move(job));
  nlohmann::json reply = nlohmann::json::object();
  reply["gpu_name"] = info.name ? nlohmann::json(*info.name) : nlohmann::json(nullptr);
  reply["vram_bytes"] = nullptr;
  co_return web::Response::json(200, json::dump(reply));
}

StatusRefresh default_status_refresh(state::AppState& state) {
  providers::ProviderSet* set = &providers::provider_set(state);
  return [set](config::Settings settings, std::optional<state::StatusSnapshot> previous) {
    return providers::refresh_status(*set, std::move(settings), std::move(previous));
  };
}

boost::asio::awaitable<void> refresh_now(state::SharedState state) {
  // Built in a statement of its own: as an argument beside std::move(state) it could be evaluated
  // after the move and dereference an empty state.
  StatusRefresh refresh = default_status_refresh(*state);
  co_await refresh_now(std::move(state), std::move(refresh));
}

boost::asio::awaitable<void> refresh_now(state::SharedState state, StatusRefresh refresh) {
  // A copy, so that the refresh and the settling step use the same settings even if a save goes
  // live while this coroutine is suspended.
  const config::Settings settings = state->settings.live();
  state::StatusSnapshot fresh;
  try {
    fresh = co_await refresh(settings, state->status.provider_snapshot());
  } catch (const std::exception& e) {
    // Cancellation must travel on so that an aborted task ends; another std::exception leaves the
    // previous snapshot in place.
    if (runtime::is_cancellation(e)) throw;
    co_return;
  }
  fresh = co_await settle_cut_off_loads(state, settings, std::move(fresh), std::move(refresh));
  state->status.replace_provider_snapshot(std::move(fresh), state::Stamp::Keep);
}

web::Router router(state::SharedState state, RouterOptions options) {
  auto probe = std::make_shared<const GpuProbeCommand>(std::move(options.gpu_probe));
  web::Router r;
  r.get("/api/health", health);
  r.get("/api/status", web::bind(state, status));
  r.get("/api/boot/providers", web::bind(state, provider_scan));
  r.get("/api/system/info", [probe](web::Request req) { return system_info(*probe, std::move(req)); });
  r.get("/api/settings", web::bind(state, get_settings));
  // Each member is replaced on its own: options that set only ensure_and_trust keep the default
  // regenerate_and_trust.
  CertificateWork certificates = certificate_work();
  if (options.certificates.regenerate_and_trust)
    certificates.regenerate_and_trust = std::move(options.certificates.regenerate_and_trust);
  if (options.certificates.ensure_and_trust)
    certificates.ensure_and_trust = std::move(options.certificates.ensure_and_trust);
  // Each request gets a copy of the certificate work, because update_settings moves it out of its
  // parameter.
  r.put("/api/settings",
        [certificates, state](web::Request req) { return update_settings(certificates, state, std::move(req)); });
  r.get("/api/providers/discover", web::bind(state, discover_providers));
  r.post("/api/providers/test", web::bind(state, test_providers));
  r.post("/api/providers/test-custom", test_custom_provider);
  // The route keeps this plain pointer, so a clock passed in must outlive the router.
  runtime::Clock* clock = options.clock ? options.clock : &runtime::system_clock();
  r.post("/api/models/load", [clock, state](web::Request req) { return load_model(*clock, state, std::move(req)); });
  r.post("/api/models/unload", web::bind(state, unload_model));
  r.post("/api/models/force-stop", web::bind(state, force_stop_model));
  r.post("/api/models/unload-all", web::bind(state, unload_all));
  r.post("/api/setup/complete",
         [certificates, state](web::Request req) { return complete_setup(certificates, state, std::move(req)); });
  api::network::LanIpSource lan_ip = std::move(options.lan_ip);
  r.get("/api/network", [lan_ip, state](web::Request req) { return network_info(lan_ip, state, std::move(req)); });
  return r;
}

}  // namespace lumivane::api::routes
