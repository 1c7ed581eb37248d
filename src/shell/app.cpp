#include "shell/app.hpp"

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/names.hpp"
#include "config/settings_file.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "shell/launch.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shutdown.hpp"
#include "shell/splash.hpp"
#include "shell/updater_commands.hpp"
#include "support/log.hpp"
#include "updater/install.hpp"

namespace lumivane::shell {

using support::log_info;
using support::log_warn;

Options parse_args(int argc, const char* const* argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless")
      options.headless = true;
    else
      options.unknown.emplace_back(arg);
  }
  return options;
}

// ---- callbacks -----------------------------------------------------------------------------

support::Result<void> setup_step(const Shell& shell) {
  // The boot task first: it may emit its first stage while the rest of the setup runs.
  runtime::spawn(shell.executor, shell::boot::boot_task(shell.app, shell.state, shell.memory, shell.server_parts));
  // The usage heartbeat (detached).
  (void)shell::telemetry::spawn_heartbeat(shell.executor, shell.app, shell.state, shell.telemetry);
  // The status icon with its tooltip task and the update checker.
  if (shell.tray) return shell::tray::setup(shell.app, shell.state, shell.tray);
  return support::Result<void>{};
}

void use_tray(Shell& shell, shell::tray::Context context) {
  context.executor = shell.executor;
  context.telemetry = shell.telemetry;
  context.memory = shell.memory;
  auto tray = std::make_shared<const shell::tray::Context>(std::move(context));
  shell.tray = tray;
  // Focus back on the menu cancels a pending blur hide; losing it schedules one. The window
  // events hold the application the way the shell does.
  shell.tray_menu_focused = [memory = shell.memory] { memory->tray_menu_blur_hide_gen.fetch_add(1); };
  std::weak_ptr<platform::App> weak_app = shell.app;
  shell.tray_menu_blurred = [weak_app, tray] {
    if (platform::AppHandle app = weak_app.lock()) shell::tray::schedule_tray_menu_blur_hide(app, tray);
  };
}

namespace {

boost::asio::awaitable<void> hide_main_to_tray(platform::AppHandle app) {
  if (app->has_window(platform::kMainWindow)) (void)app->hide_window(platform::kMainWindow);
  (void)app->set_dock_visible(false);
  co_return;
}

// Another start in this desktop session handed over: show the main window (once the server's
// start is known, so the window gets the bound port or the failure).
boost::asio::awaitable<void> show_main_for_second_start(platform::AppHandle app, state::SharedState state,
                                                        SharedMemory memory) {
  const std::uint16_t port = co_await shell::launch::port_once_started(state, memory);
  shell::launch::show_main_window(*app, memory, state->settings.live(), port);
}

}  // namespace

void window_event_handler(const Shell& shell, std::string_view label, platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  if (label == platform::kMainWindow) {
    if (event.kind == Kind::CloseRequested) {
      event.prevent_close = true;
      runtime::spawn(shell.executor, hide_main_to_tray(shell.app));
    }
  } else if (label == platform::kTrayMenuWindow) {
    switch (event.kind) {
      case Kind::CloseRequested:
        event.prevent_close = true;
        (void)shell.app->hide_window(platform::kTrayMenuWindow);
        break;
      case Kind::Focused:
        if (shell.tray_menu_focused) shell.tray_menu_focused();
        break;
      case Kind::Blurred:
        if (shell.tray_menu_blurred) shell.tray_menu_blurred();
        break;
      default:
        break;
    }
  } else if (label == platform::kSplashWindow) {
    if (event.kind == Kind::CloseRequested)
      runtime::spawn(shell.executor, shell::splash::finish(shell.app, shell.state, shell.memory));
  }
}

void run_event_handler(const Shell& shell, platform::RunEvent& event) {
  using Kind = platform::RunEvent::Kind;
  // The windowing platform answers display queries from here on (not yet in the setup step).
  if (event.kind == Kind::Ready && shell.telemetry) shell::telemetry::read_screen_size(*shell.app, *shell.telemetry);
  if (event.kind == Kind::ExitRequested && !event.code) event.prevent_exit = true;
}

platform::Handlers make_handlers(std::shared_ptr<const Shell> shell) {
  platform::Handlers h;
  h.setup = [shell] { return setup_step(*shell); };
  h.window_event = [shell](std::string_view label, platform::WindowEvent& e) {
    window_event_handler(*shell, label, e);
  };
  h.run_event = [shell](platform::RunEvent& e) { run_event_handler(*shell, e); };
  h.second_instance = [shell] {
    runtime::spawn(shell->executor, show_main_for_second_start(shell->app, shell->state, shell->memory));
  };
  // The page bridge: calls are checked and run on the runtime; windows keep to our own pages.
  h.page_call = [shell](platform::PageCall call, platform::PageReply reply) {
    shell::bridge::serve_page_call(shell->app, shell->state, shell->memory, shell->executor, std::move(call),
                                   std::move(reply));
  };
  h.allow_navigation = [shell](std::string_view, std::string_view url) {
    return shell::bridge::allow_navigation(url, static_cast<std::uint16_t>(shell->state->bound_port.load()),
                                           shell::bridge::host_names_ours(*shell->state));
  };
  return h;
}

// ---- start-up ------------------------------------------------------------------------------

namespace {

sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* signal_name(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "signal"; }

[[noreturn]] void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// The first SIGINT/SIGTERM runs the shutdown sequence on the runtime; a second one while it
// runs ends the process at once. The signals are blocked in every thread (the mask is set
// before any thread starts) and taken here with sigwait.
void start_signal_thread(std::shared_ptr<const Shell> shell) {
  std::thread([shell] {
    pthread_setname_np(pthread_self(), "lumivane-sig");
    const sigset_t set = quit_signals();
    bool shutting_down = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (!shutting_down) {
        shutting_down = true;
        log_info(kLogTarget, std::string("received ") + signal_name(sig) + "; shutting down");
        runtime::spawn(shell->executor, shell::shutdown_sequence(shell->app, shell->state));
      } else {
        log_warn(kLogTarget, std::string("received ") + signal_name(sig) + " again; exiting now");
        exit_process(128 + sig);
      }
    }
  }).detach();
}

// Every descriptor beyond the standard three closes with the exec: the new process binds the
// server's port again and must not inherit the old listener or any connection.
void close_on_exec_all() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

[[noreturn]] void restart_process(char** argv) {
  close_on_exec_all();
  const sigset_t set = quit_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::fflush(nullptr);
  // The executable as found at start-up: after an update has replaced the install tree that
  // path names the new program, while /proc/self/exe still names the removed one.
  const std::optional<updater::InstallLocation>& location = updater::startup_location();
  ::execv(location ? location->executable.c_str() : "/proc/self/exe", argv);
  std::fprintf(stderr, "restarting failed: %s\n", std::strerror(errno));
  exit_process(1);
}

// This process's hold on the settings folder: one Lumivane per folder, or two would overwrite
// each other's saves. A folder that cannot be locked at all (a file system without locks) is
// one WARN, and the start goes on.
config::SettingsDirLock hold_settings_dir() {
  if (std::string err = config::make_settings_dir_private(); !err.empty())
    log_warn(kLogTarget, "cannot make the settings folder owner-only",
             {{"dir", config::settings_dir().string()}, {"error", err}});
  config::SettingsDirLock lock = config::SettingsDirLock::take(config::settings_dir());
  if (lock.outcome() == config::SettingsDirLock::Outcome::Failed)
    log_warn(kLogTarget, "cannot lock the settings folder; another Lumivane could use it too",
             {{"error", lock.error()}});
  return lock;
}

// Pages built into the application answer on lumivane://localhost, the origin the server's
// origin rule admits.
platform::AppOptions base_app_options() {
  platform::AppOptions o;
  o.embedded_scheme = std::string(config::kWebviewScheme);
  o.embedded_host = std::string(config::kWebviewLoopbackHost);
  return o;
}

// The settings folder is held by another process. On a desktop that is usually the instance
// of this session: the platform hands over to it (which shows its main window) and this start
// ends with 0, as any second start does. Otherwise (headless, or the holder is not this
// session's instance) nothing of the folder is touched and the start fails.
[[noreturn]] void end_second_start(const Options& options) {
  const std::string busy = "another Lumivane is using " + config::settings_dir().string();
  platform::Choice choice = platform::choose(options.headless);
  if (!choice.headless) {
    platform::AppHandle app = platform::make_app(choice, base_app_options());
    if (!choice.headless) {
      // The setup step runs only when this start became the session's instance itself: it
      // ends the loop at once, before anything starts.
      platform::Handlers handlers;
      handlers.setup = [busy] { return support::Result<void>(support::fail(busy)); };
      const platform::LoopEnd end = app->run(std::move(handlers));
      if (end.handed_over) exit_process(0);
    }
  }
  std::fprintf(stderr, "%s\n", busy.c_str());
  exit_process(1);
}

}  // namespace

void run(int argc, char** argv) {
  // Where this program is installed, before anything could replace it.
  updater::record_startup_location();
  // Signals are taken by a thread of their own; every thread started from here inherits the mask.
  const sigset_t signals = quit_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A closed pipe or socket is an error to handle where it happens, not a reason to die
  // (standard output piped into a pager that quit, for one).
  std::signal(SIGPIPE, SIG_IGN);

  // TLS and the HTTP client library, before any thread uses them.
  (void)OPENSSL_init_ssl(0, nullptr);
  http::global_init();

  // The logger, filtered by LOG_FILTER.
  support::init_logging();
  const Options options = parse_args(argc, argv);
  log_info(kLogTarget, "Lumivane " LUMIVANE_VERSION " starting");
  for (const std::string& arg : options.unknown) log_warn(kLogTarget, "ignoring unknown argument " + arg);

  // The settings folder, owner-only and held by this process before anything reads or writes
  // in it (the hold lives until the process ends or restarts).
  const config::SettingsDirLock settings_dir_lock = hold_settings_dir();
  if (settings_dir_lock.outcome() == config::SettingsDirLock::Outcome::Busy) end_second_start(options);

  // Settings and the shared state, after the leftovers of a save that a crash cut short.
  config::remove_stale_save_files();
  auto shell = std::make_shared<Shell>();
  shell->state = state::AppState::create(config::load_settings());

  // The install identifier beside the settings file, and the telemetry object.
  shell->telemetry = std::make_shared<shell::telemetry::Telemetry>(
      shell::telemetry::load_or_create_install_id(shell::telemetry::install_id_path()));

  // The platform: windows, opener and process facilities.
  platform::Choice choice = platform::choose(options.headless);
  // One instance per desktop session (a headless run is not unique).
  platform::AppOptions app_options = base_app_options();
  app_options.data_directory = platform::default_data_directory();
  shell->app = platform::make_app(choice, std::move(app_options));
  if (choice.headless) log_info(kLogTarget, "running headless: no windows", {{"reason", choice.reason}});

  // The runtime the tasks run on, the server's pieces, the quit signals.
  runtime::Runtime runtime(runtime::Runtime::default_relay_loops());
  runtime.start();
  shell->executor = runtime.executor();
  shell->state->status.coalesce_on(shell->executor);
  if (runtime.relay_loop_count() != 0)
    shell->state->relay_loops = state::RelayLoops{runtime.executor(), [&runtime] { return runtime.relay_executor(); }};
  shell->server_parts = shell::boot::default_server_parts(shell->executor, shell->state, shell->telemetry);
  // The updater's page commands, and the update badge behind the tray.
  shell::updater_commands::register_commands(*shell->memory);
  shell::updater_commands::wire_update_badge(shell->app, shell->memory, shell->executor);
  use_tray(*shell);
  std::shared_ptr<const Shell> shared = shell;
  start_signal_thread(shared);

  // The event loop owns the main thread from here on.
  platform::LoopEnd end = shell->app->run(make_handlers(shared));
  runtime.stop();
  if (!end.setup_error.empty()) {
    std::fprintf(stderr, "error while running the application: setup failed: %s\n", end.setup_error.c_str());
    exit_process(1);
  }
  if (end.restart) restart_process(argv);
  exit_process(end.code);
}

}  // namespace lumivane::shell
