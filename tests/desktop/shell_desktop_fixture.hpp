#pragma once
// The whole shell on a real desktop, for the window tests of this directory: the shell around
// the test's GTK application with its server on a free port, and the shell's windows found by
// the page their web view shows.
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "harness/on_runtime.hpp"
#include "harness/raw_http.hpp"
#include "platform/desktop_fixture.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "shell/boot.hpp"
#include "shell/shell_fixture.hpp"

namespace lumivane::desktop_testing {

using shell_testing::read_text;

// The web view in `widget` or below it, if any; main thread.
inline WebKitWebView* web_view_in(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l && !found; l = l->next) found = web_view_in(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

// The toplevels whose page address starts with `prefix`, in GTK's order; main thread.
inline std::vector<GtkWindow*> windows_showing(const std::string& prefix) {
  std::vector<GtkWindow*> found;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    WebKitWebView* view = web_view_in(GTK_WIDGET(l->data));
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (uri && std::string_view(uri).starts_with(prefix)) found.push_back(GTK_WINDOW(l->data));
  }
  g_list_free(all);
  return found;
}

// The shell around the test's GTK application (the dashboard's pages under lumivane://), with
// a fresh shell memory for each test.
class ShellDesktopTest : public platform::testing::Desktop {
 protected:
  void SetUp() override {
    rt.start();
    memory = std::make_shared<shell::Memory>();
    make(platform::dashboard_source());
  }

  void TearDown() override { rt.stop(); }

  // The shell as `shell::run` builds it, with the server on a free port.
  std::shared_ptr<shell::Shell> make_shell(config::Settings settings) {
    settings.server_port = lumivane::testing::free_port();
    state = state::AppState::create(settings);
    std::shared_ptr<shell::Shell> sh = shell_testing::new_shell(app, state, rt.executor());
    sh->memory = memory;
    sh->server_parts = shell::boot::default_server_parts(sh->executor, state, sh->telemetry);
    return sh;
  }

  // Stops the server and the poller the shell started.
  void stop_tasks() {
    lumivane::testing::on_runtime(rt, [&] {
      state::abort_task(state->tasks.poller_task);
      state::abort_task(state->tasks.server_task);
    });
  }

  // The shell on the loop, which runs here; `scenario` runs on a thread of its own. Answers
  // how the loop ended.
  platform::LoopEnd run_shell(config::Settings settings, const std::function<void()>& scenario) {
    std::shared_ptr<shell::Shell> sh = make_shell(std::move(settings));
    const platform::LoopEnd end = run(shell::make_handlers(sh), scenario);
    stop_tasks();
    sh->app.reset();
    return end;
  }

  // The answer of `body` (a function body run in the page of window `label`) as JSON text,
  // through the platform's script evaluation; none when it fails or has no answer within the
  // hang bound.
  std::optional<std::string> evaluate(const std::string& label, const std::string& body) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto answer = promise->get_future();
    app->evaluate_script(label, body, [promise](support::Result<std::string> r) {
      promise->set_value(r ? std::optional<std::string>(std::move(*r)) : std::nullopt);
    });
    if (answer.wait_for(platform::testing::kHangBound) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  // The port the server bound (it moves on when the free port was taken meanwhile).
  std::uint16_t port() const { return static_cast<std::uint16_t>(state->bound_port.load()); }

  // The memory of the shells make_shell builds.
  shell::SharedMemory memory = std::make_shared<shell::Memory>();
  runtime::Runtime rt;
  state::SharedState state;
};

}  // namespace lumivane::desktop_testing
