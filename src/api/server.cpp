#include "api/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "api/auth.hpp"
#include "api/models_routes.hpp"
#include "api/network.hpp"
#include "api/routes.hpp"
#include "runtime/runtime.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "tls/certs.hpp"
#include "web/listener.hpp"
#include "web/serve.hpp"
#include "web/static_files.hpp"
#include "web/tls.hpp"

namespace lumivane::api {

namespace fs = std::filesystem;
using support::log_error;
using support::log_info;
using support::log_warn;

// ---- ports ---------------------------------------------------------------------------------

std::vector<std::uint16_t> port_candidates(std::uint16_t fallback, std::uint16_t preferred) {
  std::vector<std::uint16_t> out;
  const unsigned end = std::min<unsigned>(65535u, static_cast<unsigned>(preferred) + 50u);
  for (unsigned p = preferred; p <= end; ++p) out.push_back(static_cast<std::uint16_t>(p));
  if (fallback < preferred || fallback > end) out.push_back(fallback);
  return out;
}

std::optional<std::uint16_t> parse_port_value(std::string_view value) {
  std::string_view digits = support::trim_unicode(value);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::string invalid_port_message(std::string_view value) {
  return std::string(kPortVariable) + "=\"" + std::string(value) + "\" is not a valid u16 port number";
}

// ---- static directory ------------------------------------------------------------------------

std::vector<fs::path> static_dir_candidates(const fs::path& exe) {
  std::vector<fs::path> out;
  fs::path dir = exe.parent_path();
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    // Installed under a prefix: <prefix>/bin/lumivane and <prefix>/share/lumivane.
    fs::path resources = parent / "share" / "lumivane";
    out.push_back(resources / "ui");
    out.push_back(resources / "build");
    out.push_back(resources);
  }
  out.push_back(dir / "ui");
  out.push_back(dir / "build");
  if (!parent.empty() && parent != dir) {
    // A build directory at the top of the source tree, beside the dashboard's sources.
    out.push_back(parent / "ui" / "build");
  }
  return out;
}

namespace {

fs::path development_static_dir() {
  // This file is <source tree>/src/server/server.cpp; the dashboard builds into <source tree>/ui/build.
  fs::path self(__FILE__);
  if (self.is_absolute()) return self.parent_path().parent_path().parent_path() / "ui" / "build";
  return fs::path("ui") / "build";
}

}  // namespace

fs::path static_dir_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    for (const fs::path& candidate : static_dir_candidates(exe)) {
      std::error_code sec;
      if (fs::exists(fs::symlink_status(candidate / "index.html", sec))) return candidate;
    }
  }
  return development_static_dir();
}

bool static_available() {
  std::error_code ec;
  return fs::exists(fs::symlink_status(static_dir_path() / "index.html", ec)) ||
         appcontext::dashboard_files().find("/index.html") != nullptr;
}

// ---- the application -------------------------------------------------------------------------

namespace {

boost::asio::awaitable<void> serve_listener(int listener_fd, web::Handler app,
                                            std::shared_ptr<const web::TlsConfig> tls) {
  std::string error;
  try {
    error = co_await web::serve(listener_fd, std::move(app), {}, std::move(tls));
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(e)) throw;  // the task was aborted
    error = e.what();
  }
  log_error(kLogTarget, "server error: " + error);
}

// Ends the [::1] listener's task with the serve task, however that ends.
struct ChildTask {
  runtime::TaskHandle task;
  ~ChildTask() { task.abort(); }
};

// The serve task: the IPv4 listener here, the [::1] one (when bound) in a task of its own
// that lives as long as this one.
boost::asio::awaitable<void> serve_task(int listener_fd, std::optional<int> v6_fd, web::Handler app,
                                        std::shared_ptr<const web::TlsConfig> tls) {
  // Idle or slow peers must not exhaust the descriptors before the accept loop can react.
  web::raise_descriptor_limit();
  ChildTask v6;
  if (v6_fd) {
    auto executor = co_await boost::asio::this_coro::executor;
    v6.task = runtime::spawn(executor, serve_listener(*v6_fd, app, tls));
  }
  co_await serve_listener(listener_fd, std::move(app), std::move(tls));
}

// [::1] at the bound port, so no other program answers there for "localhost". No IPv6
// loopback on the machine: nothing to hold. A failure otherwise leaves the host names to
// whoever holds the address, and pages are then ours at 127.0.0.1 only.
std::optional<web::BoundListener> bind_loopback_v6(state::AppState& state, std::uint16_t port) {
  web::LoopbackV6 bound = web::bind_ipv6_loopback(port);
  if (bound.listener) {
    state.ipv6_loopback.store(state::Ipv6Loopback::Served, std::memory_order_release);
    return std::move(bound.listener);
  }
  if (web::no_ipv6_loopback(bound.error)) {
    state.ipv6_loopback.store(state::Ipv6Loopback::Absent, std::memory_order_release);
    return std::nullopt;
  }
  state.ipv6_loopback.store(state::Ipv6Loopback::Foreign, std::memory_order_release);
  log_warn(kLogTarget, "bind [::1]:" + std::to_string(port) + " failed: " +
                           std::system_category().message(bound.error) +
                           "; pages are accepted at 127.0.0.1 only");
  return std::nullopt;
}

std::string ports_text(const std::vector<std::uint16_t>& ports) {
  std::string out = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ports[i]);
  }
  return out + "]";
}

// The variable's value; nullopt when it is unset or not valid UTF-8.
std::optional<std::string> port_variable() {
  const char* raw = std::getenv(std::string(kPortVariable).c_str());
  if (!raw) return std::nullopt;
  std::string value(raw);
  if (!support::is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace

web::Handler build_app(const state::SharedState& state, web::Router gateway_router, web::Router telemetry_router,
                       StateHandler ws_handler, std::shared_ptr<const web::static_files::Site> site,
                       bool serve_on_lan) {
  web::Router app = routes::router(state);
  app.merge(models_routes::router(state));
  app.merge(std::move(gateway_router));
  web::Router ws;
  ws.get("/api/ws", ws_handler ? web::bind(state, std::move(ws_handler)) : web::not_available("GET", "/api/ws"));
  app.merge(std::move(ws));
  app.merge(std::move(telemetry_router));
  app.route_layer(auth::gate_layer(state));

  if (web::static_files::has_file(*site, "/tray-menu.html")) {
    app.get("/tray-menu", web::static_files::file_handler(site, "/tray-menu.html"));
  }
  app.fallback(web::static_files::service(std::move(site)));
  return browser_layer(serve_on_lan, state)(app.into_handler());
}

boost::asio::awaitable<StartResult> start(state::SharedState state, web::Router gateway_router,
                                          web::Router telemetry_router, StartHooks hooks) {
  const auto report = [&hooks](std::string_view stage) {
    if (hooks.report_stage) hooks.report_stage(stage);
  };
  const auto fail = [](std::string message) {
    log_error(kLogTarget, message);
    StartResult r;
    r.error = std::move(message);
    return r;
  };

  // The settings of this start.
  const config::Settings settings = state->settings.live();
  state->configured_port.store(settings.server_port, std::memory_order_release);

  // The dashboard's directory.
  fs::path static_dir = hooks.static_dir ? *hooks.static_dir : static_dir_path();
  const std::string static_text = static_dir.string();
  log_info(kLogTarget, "serving frontend static assets", {{"path", static_text}});
  std::error_code ec;
  std::optional<fs::path> folder;
  if (fs::exists(fs::symlink_status(static_dir / "index.html", ec))) folder = static_dir;
  const appcontext::FileTable table = hooks.embedded_files ? *hooks.embedded_files : appcontext::dashboard_files();
  if (!folder) log_info(kLogTarget, "no dashboard folder: serving the files built into the executable");
  auto make = [folder, table] { return web::static_files::make_site(folder, table); };
  std::shared_ptr<const web::static_files::Site> site = co_await runtime::spawn_blocking(std::move(make));

  // Static files, the gated API, /tray-menu, the cross-origin layer.
  web::Handler app = build_app(state, std::move(gateway_router), std::move(telemetry_router),
                               std::move(hooks.ws_handler), std::move(site), settings.serve_on_lan);

  // The status poller runs from here on, whatever happens next.
  if (hooks.start_poller) hooks.start_poller(state);

  // The bind address: every interface when serving the LAN, else loopback only.
  const std::string ip = settings.serve_on_lan ? "0.0.0.0" : "127.0.0.1";

  // TLS: the certificate of the names this server goes by (made once, reused afterwards) and
  // the configuration built from it, both off the event loop. HTTP/2 is offered first.
  std::shared_ptr<const web::TlsConfig> tls_config;
  if (settings.tls_enabled) {
    report("tls");
    auto make_pair = [names = api::network::cert_hostnames(settings)] { return tls::ensure_cert(names); };
    support::Result<tls::PemPair> pair = co_await runtime::spawn_blocking(std::move(make_pair));
    if (!pair) co_return fail("generate tls cert: " + pair.error());
    auto make_config = [pem = std::move(*pair)] { return web::make_tls_config(pem.cert, pem.key); };
    support::Result<std::shared_ptr<const web::TlsConfig>> config =
        co_await runtime::spawn_blocking(std::move(make_config));
    if (!config) co_return fail("tls config: " + config.error());
    tls_config = std::move(*config);
  }

  report("binding");

  // The port: LUMIVANE_SERVER_PORT when set (then the scan from it when it is taken), else
  // the scan from server_port, with public_port as the last candidate.
  std::vector<std::uint16_t> candidates;
  std::optional<BoundListener> listener;
  if (std::optional<std::string> raw = port_variable()) {
    std::optional<std::uint16_t> port = parse_port_value(*raw);
    if (!port) co_return fail(invalid_port_message(*raw));
    candidates = {*port};
    listener = bind_and_hold(ip, candidates);
    if (!listener) {
      log_warn(kLogTarget,
               std::string(kPortVariable) + "=" + std::to_string(*port) + " is in use; scanning fallback ports");
      candidates = port_candidates(settings.public_port, *port);
      listener = bind_and_hold(ip, candidates);
    }
  } else {
    candidates = port_candidates(settings.public_port, settings.server_port);
    listener = bind_and_hold(ip, candidates);
  }
  if (!listener) co_return fail("failed to bind server: no free port in candidates " + ports_text(candidates));

  // The port bound is the one configured from now on; [::1] is held at the same port.
  const std::uint16_t port = listener->port();
  std::optional<web::BoundListener> v6_listener = bind_loopback_v6(*state, port);
  state->serves_lan.store(settings.serve_on_lan, std::memory_order_release);
  state->bound_port.store(port, std::memory_order_release);
  state->configured_port.store(port, std::memory_order_release);

  log_info(kLogTarget, std::string("Lumivane server listening on ") +
                           (serves_tls(settings.tls_enabled) ? "https" : "http") + "://" + settings.public_hostname +
                           ":" + std::to_string(port));

  // The serve task.
  auto executor = co_await boost::asio::this_coro::executor;
  StartResult result;
  std::optional<int> v6_fd;
  if (v6_listener) v6_fd = v6_listener->release();
  result.task =
      runtime::spawn(executor, serve_task(listener->release(), v6_fd, std::move(app), std::move(tls_config)));
  co_return result;
}

}  // namespace lumivane::api
