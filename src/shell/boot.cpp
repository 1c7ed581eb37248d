#include "shell/boot.hpp"

#include <cstdio>
#include <fstream>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "api/poller.hpp"
#include "api/server.hpp"
#include "api/ws.hpp"
#include "gateway/v1_routes.hpp"
#include "json/writer.hpp"
#include "providers/discovery.hpp"
#include "runtime/runtime.hpp"
#include "shell/launch.hpp"
#include "shell/memory.hpp"
#include "shell/splash.hpp"
#include "shell/telemetry_routes.hpp"
#include "support/log.hpp"
#include "tls/certs.hpp"

namespace lumivane::shell::boot {

std::string to_json(const BootProgress& progress) {
  json::Writer w;
  w.begin_object();
  w.key("stage");
  w.string(progress.stage);
  w.key("message");
  if (progress.message)
    w.string(*progress.message);
  else
    w.null();
  w.end_object();
  return w.take();
}

void emit_boot_progress(Memory& memory, platform::App& app, std::string_view stage,
                        std::optional<std::string> message) {
  BootProgress progress{std::string(stage), std::move(message)};
  memory.boot_progress.set(progress);
  (void)app.emit(kBootProgressEvent, to_json(progress));
}

std::optional<BootProgress> last_boot_progress(const Memory& memory) { return memory.boot_progress.get(); }

ServerParts default_server_parts(const boost::asio::any_io_executor& executor, const state::SharedState& state,
                                 const shell::telemetry::SharedTelemetry& telemetry) {
  ServerParts parts;
  parts.start_poller = api::poller::start_hook(executor);
  parts.ws_handler = api::ws::ws_handler;
  parts.gateway_router = gateway::v1_routes::router(state);
  parts.telemetry_router = shell::telemetry_routes::router(state, telemetry);
  return parts;
}

namespace {

void write_to_stderr(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

boost::asio::awaitable<void> trust_own_certificate(platform::App& app, const config::Settings& settings) {
  if (!api::serves_tls(settings.tls_enabled)) co_return;
  // Pages accept exactly the server's own certificate, for the names the windows use.
  auto read = [path = tls::certs_dir() / "cert.pem"] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string pem = co_await runtime::spawn_blocking(std::move(read));
  std::vector<std::string> hosts{"127.0.0.1", settings.public_hostname};
  support::Result<void> trusted = app.trust_certificate(std::move(pem), std::move(hosts));
  if (!trusted) support::log_warn(kLogTarget, "pages cannot trust the server's certificate: " + trusted.error());
}

boost::asio::awaitable<void> boot_task(platform::AppHandle app, state::SharedState state, SharedMemory memory,
                                       ServerParts parts) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;

  // Announce the boot, show the dock icon and the splash window.
  emit_boot_progress(*memory, *app, kStageStarting);
  (void)app->set_dock_visible(true);
  const bool has_splash = shell::splash::show(*app, state->settings.live().theme);

  // The server: routes, poller, (TLS,) port and serve task; it reports "tls" and "binding".
  api::StartHooks hooks;
  platform::App* target = app.get();
  hooks.report_stage = [target, memory](std::string_view stage) { emit_boot_progress(*memory, *target, stage); };
  hooks.start_poller = std::move(parts.start_poller);
  hooks.ws_handler = std::move(parts.ws_handler);
  hooks.static_dir = std::move(parts.static_dir);
  // Pages of the development server are ours too while the windows load the dashboard there.
  state->dev_page_origin = shell::launch::dev_page_origin;
  api::StartResult started;
  try {
    started = co_await api::start(state, std::move(parts.gateway_router), std::move(parts.telemetry_router),
                                  std::move(hooks));
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e)) throw;
    started.error = e.what();
  }
  if (!started) {
    // The process stays up without its server; the pages learn why from the stage, and a boot
    // finish (waiting or to come) shows the failure in the main window.
    write_to_stderr(started.error);
    shell::launch::report_server_failed(*memory, started.error);
    emit_boot_progress(*memory, *app, kStageError, started.error);
    if (!has_splash) co_await shell::splash::finish(app, state, memory);
    co_return;
  }
  state->tasks.server_task = std::move(*started.task);
  co_await trust_own_certificate(*app, state->settings.live());
  shell::launch::report_server_bound(*memory, static_cast<std::uint16_t>(state->bound_port.load()));

  // The addresses discovery starts from are the ones live at "ready".
  const config::Settings& settings = state->settings.live();
  std::string ollama_hint = settings.ollama_url;
  std::string lmstudio_hint = settings.lmstudio_url;
  emit_boot_progress(*memory, *app, kStageReady);

  // Without a splash window nobody else finishes the boot.
  if (!has_splash) co_await shell::splash::finish(app, state, memory);

  // Discovery runs on its own; the boot task ends here.
  runtime::spawn(executor, provider_discovery_task(std::move(ollama_hint), std::move(lmstudio_hint), state));
}

namespace {

void apply_result(const providers::discovery::DiscoveryResult& result, config::Settings& s) {
  (void)providers::discovery::apply_discovery_to_settings(s, result);
}

}  // namespace

boost::asio::awaitable<void> provider_discovery_task(std::string ollama_hint, std::string lmstudio_hint,
                                                     state::SharedState state) {
  namespace discovery = providers::discovery;
  const discovery::DiscoveryResult result = co_await discovery::discover_providers_with_hints(
      discovery::discovery_client(), std::move(ollama_hint), std::move(lmstudio_hint));

  // Would the result change a URL of the live settings?
  config::Settings probe = state->settings.live();
  const bool changed = discovery::apply_discovery_to_settings(probe, result);

  if (changed) {
    // Applied again to the live settings when the save's turn comes, and saved; the found
    // URLs stay live for this run even when the save fails.
    state::SettingsStore::Change change = [result](config::Settings& s) { apply_result(result, s); };
    state::SettingsStore::Saved stored = co_await state->settings.update(std::move(change), true);
    if (!stored) {
      support::log_warn(kLogTarget, "saving the discovered provider URLs failed: " + stored.error());
    }
  }

  support::log_info(kLogTarget, "provider discovery finished",
                    {{"ollama", result.ollama.found}, {"lmstudio", result.lmstudio.found}});
}

}  // namespace lumivane::shell::boot
