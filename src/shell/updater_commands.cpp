/*
 * Answers the dashboard's update commands and connects the update badge to the tray. A check
 * leaves the update it found in the shell's memory; an install takes it from there, or checks for
 * itself when there is none, and reports progress to the page as events. The wiring fills the
 * badge's environment and gives the tray hooks that lead to the badge functions, and it must run
 * before the tray is set up.
 */
#include "shell/updater_commands.hpp"

#include <optional>

#include "json/access.hpp"
#include "platform/gtk_module.hpp"
#include "shell/memory.hpp"
#include "shell/page_bridge.hpp"
#include "shell/tray.hpp"
#include "shell/update_badge.hpp"
#include "updater/install.hpp"

namespace lumivane::shell::updater_commands {

static_assert(updater::kDesktopModule == std::string_view(platform::kGtkModuleFile),
              "an install refuses a tree without the module the desktop loads");

namespace {

using bridge::Outcome;
using bridge::Value;

// The updater the commands use, or why there is none.
support::Result<std::shared_ptr<const updater::Updater>> obtain_updater(const Memory& memory) {
  const UpdaterSource source = memory.updater_source.get();
  if (!source) return support::fail("the updater is not available");
  return source();
}

boost::asio::awaitable<Outcome> check_command(bridge::Context context, nlohmann::json args) {
  auto obtained = obtain_updater(*context.memory);
  if (!obtained) co_return Outcome(support::fail(obtained.error()));
  const std::shared_ptr<const updater::Updater> the_updater = *obtained;
  auto answer = co_await the_updater->check();
  if (!answer) co_return Outcome(support::fail(answer.error()));
  std::optional<updater::Update> update = std::move(*answer);
  // The reply is built before the update is moved into memory on the next step. Without an update
  // the page gets null, and the memory's earlier find is cleared.
  Value value = update ? json::parse_ordered_payload(updater::update_json(*update)) : Value(nullptr);
  context.memory->last_found_update.set(std::move(update));
  co_return Outcome(std::move(value));
}

// Clears the memory's `installing` when the install ends, however it ends.
struct InstallingFlag {
  SharedMemory memory;
  // Being a local of the coroutine, this also runs on an early co_return or an exception, and the
  // shared pointer keeps the memory alive until then.
  ~InstallingFlag() { memory->installing.store(false); }
};

boost::asio::awaitable<Outcome> download_and_install_command(bridge::Context context, nlohmann::json args) {
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous calls
  // only one goes on. The guard is created after this test, so a refused call does not clear the
  // flag of the running install.
  if (context.memory->installing.exchange(true))
    co_return Outcome(support::fail("an update is being installed already"));
  InstallingFlag flag{context.memory};
  auto obtained = obtain_updater(*context.memory);
  if (!obtained) co_return Outcome(support::fail(obtained.error()));
  const std::shared_ptr<const updater::Updater> the_updater = *obtained;

  // An update found by an earlier check is installed without asking again.
  std::optional<updater::Update> update = context.memory->last_found_update.get();
  if (!update) {
    auto answer = co_await the_updater->check();
    if (!answer) co_return Outcome(support::fail(answer.error()));
    update = std::move(*answer);
    if (!update) co_return Outcome(support::fail("no update is available"));
  }
  // The page's progress callback arrives as a channel of the bridge; without one the messages
  // go out as the progress event.
  std::string event_name(kProgressEvent);
  // With {"onEvent": {"__lumivaneChannel": 7}} the messages go to "__channel__:7"; if the member
  // is missing or not an unsigned number, the default name stays.
  if (const auto id = json::unsigned_of(json::member(json::member(args, "onEvent"), "__lumivaneChannel")))
    event_name = "__channel__:" + std::to_string(*id);
  platform::AppHandle app = context.app;
  // Captured by value, so the callback has its own application handle and event name however long
  // the updater keeps it.
  updater::ProgressFn progress = [app, event_name](const updater::DownloadEvent& event) {
    (void)app->emit(event_name, updater::event_json(event));
  };
  auto done = co_await the_updater->download_and_install(std::move(*update), std::move(progress));
  if (!done) co_return Outcome(support::fail(done.error()));
  // Cleared only after success. A failed install leaves the update in memory, so a retry goes
  // straight to the download.
  context.memory->last_found_update.set(std::nullopt);
  co_return Outcome(Value(nullptr));
}

}  // namespace

support::Result<std::shared_ptr<const updater::Updater>> application_updater() {
  // Built on the first call, and only once even when threads race for it. The commands and the
  // badge's checks therefore share one updater when both use this source.
  static const std::shared_ptr<const updater::Updater> built =
      std::make_shared<const updater::Updater>(update_badge::build_updater_config());
  return built;
}

void register_commands(Memory& memory, UpdaterSource updater) {
  // The source is stored before the commands are registered, so neither can be called without it.
  memory.updater_source.set(std::move(updater));
  bridge::register_platform_command(memory, "plugin:updater|check", &check_command);
  bridge::register_platform_command(memory, "plugin:updater|download_and_install", &download_and_install_command);
}

void wire_update_badge(const platform::AppHandle& app, const SharedMemory& memory,
                       const boost::asio::any_io_executor& executor) {
  auto env = std::make_shared<update_badge::Environment>();
  env->executor = executor;
  env->updater = &application_updater;
  env->launcher_badge = &update_badge::send_launcher_badge;
  update_badge::set_environment(*memory, std::move(env));

  // The tray hands over its App&; the tasks keep the application by its handle. The hooks live
  // in the memory, so they hold it weakly too.
  std::weak_ptr<platform::App> weak = app;
  // A shared pointer in the hooks would make the memory own itself, and it would not be freed.
  std::weak_ptr<Memory> weak_memory = memory;
  tray::UpdateHooks hooks;
  hooks.spawn_checker = [weak, weak_memory](platform::App&, std::string_view tray_id) {
    platform::AppHandle a = weak.lock();
    SharedMemory m = weak_memory.lock();
    if (a && m) (void)update_badge::spawn_checker(a, m, std::string(tray_id));
  };
  hooks.check_if_stale = [weak, weak_memory](platform::App&, std::string_view tray_id) {
    platform::AppHandle a = weak.lock();
    SharedMemory m = weak_memory.lock();
    if (a && m) (void)update_badge::check_if_stale(a, m, std::string(tray_id));
  };
  // This one draws at once with the App it is given and starts no task, so it needs no application
  // handle.
  hooks.apply = [weak_memory](platform::App& a, std::string_view tray_id) {
    if (SharedMemory m = weak_memory.lock()) update_badge::apply(a, *m, tray_id);
  };
  tray::set_update_hooks(*memory, std::move(hooks));
}

}  // namespace lumivane::shell::updater_commands
