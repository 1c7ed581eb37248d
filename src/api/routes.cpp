#include "api/routes.hpp"

#include <csignal>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "api/models_routes.hpp"
#include "api/settings_routes.hpp"
#include "json/reader.hpp"
#include "providers/refresh.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

extern char** environ;

namespace lumivane::api::routes {

namespace {

// Runs `command` with stdin and stderr on /dev/null; its standard output when it exits with
// status 0.
std::optional<std::string> run_and_capture(const GpuProbeCommand& command) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_store;
  argv_store.push_back(command.program);
  for (const auto& a : command.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child starts with no blocked signals and default dispositions, whatever this
  // process blocks or ignores (its signal thread blocks SIGINT and SIGTERM everywhere).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace

GpuInfo probe_gpu() { return probe_gpu(GpuProbeCommand{}); }

GpuInfo probe_gpu(const GpuProbeCommand& command) {
  GpuInfo info;
  std::optional<std::string> out = run_and_capture(command);
  if (!out) return info;
  std::string name = support::trim_unicode_whitespace(support::utf8_lossy(*out));
  if (!name.empty()) info.name = std::move(name);
  return info;
}

boost::asio::awaitable<web::Response> health(web::Request) {
  co_return web::Response::json(200, R"({"app":"lumivane","ok":true})");
}

boost::asio::awaitable<web::Response> status(state::SharedState state, web::Request req) {
  co_return web::Response::json(200, state->status.view_text());
}

boost::asio::awaitable<web::Response> provider_scan(state::SharedState state, web::Request req) {
  const state::ProviderScan& scan = state->status.scan();
  co_return web::Response::json(200, json::to_json(scan));
}

boost::asio::awaitable<web::Response> system_info(GpuProbeCommand command, web::Request) {
  auto job = [command] { return probe_gpu(command); };
  GpuInfo info = co_await runtime::spawn_blocking(std::move(job));
  nlohmann::json reply = nlohmann::json::object();
  reply["gpu_name"] = info.name ? nlohmann::json(*info.name) : nlohmann::json(nullptr);
  reply["vram_bytes"] = nullptr;
  co_return web::Response::json(200, json::dump(reply));
}

StatusRefresh default_status_refresh() {
  return [](config::Settings settings, std::optional<state::StatusSnapshot> previous) {
    return providers::refresh_status(std::move(settings), std::move(previous));
  };
}

boost::asio::awaitable<void> refresh_now(state::SharedState state) {
  co_await refresh_now(std::move(state), default_status_refresh());
}

boost::asio::awaitable<void> refresh_now(state::SharedState state, StatusRefresh refresh) {
  state::StatusSnapshot fresh;
  try {
    fresh = co_await refresh(state->settings.live(), state->status.provider_snapshot());
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e)) throw;
    co_return;
  }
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
  r.put("/api/settings", web::bind(state, update_settings));
  r.get("/api/providers/discover", web::bind(state, discover_providers));
  r.post("/api/providers/test", web::bind(state, test_providers));
  r.post("/api/providers/test-custom", test_custom_provider);
  runtime::Clock* clock = options.clock ? options.clock : &runtime::system_clock();
  r.post("/api/models/load", [clock, state](web::Request req) { return load_model(*clock, state, std::move(req)); });
  r.post("/api/models/unload", web::bind(state, unload_model));
  r.post("/api/models/force-stop", web::bind(state, force_stop_model));
  r.post("/api/models/unload-all", web::bind(state, unload_all));
  r.post("/api/setup/complete", web::bind(state, complete_setup));
  api::network::LanIpSource lan_ip = std::move(options.lan_ip);
  r.get("/api/network", [lan_ip, state](web::Request req) { return network_info(lan_ip, state, std::move(req)); });
  return r;
}

}  // namespace lumivane::api::routes
