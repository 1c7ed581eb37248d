// The boot finish and the launch settings' effect, the splash window and the window-event
// and run-event handlers, on the headless platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_fixture.hpp"
#include "support/log.hpp"

namespace lumivane::shell_testing {
namespace {

using ::testing::ElementsAre;

// Runs the shell's boot and window handling on an application without a display and checks what
// becomes of its windows, dock and opened addresses. start() builds the state, a new memory and a
// shell around them, and installs the shell's handlers on the current application. A test then
// runs the boot finish directly, or closes the splash so that the handler does it on the runtime.
// Window work queued for the main thread waits until the test calls run_pending(), by itself or
// through settle(); only the tests that call run() have a real loop thread.
class BootFinish : public ShellTest {
 protected:
  // Handlers go onto whatever `app` holds at this moment, so a test that wants another application
  // must replace it before calling start(). A second call also replaces `state`, `memory` and
  // `shell`, and a test that still needs the earlier ones has to keep its own pointers.
  void start(const config::Settings& s) {
    make_state(s);
    state->bound_port.store(8787);
    // Every start is a new shell, with a memory of its own.
    memory = std::make_shared<shell::Memory>();
    // Reported on the runtime, with the same port as the state's. Without this report a finish
    // builds no window and opens no browser.
    if (bound) on_rt([&] { shell::launch::report_server_bound(*memory, 8787); });
    shell = make_shell();
    app->install(shell::make_handlers(shell));
    installed.push_back(app);
  }

  // Goes through `installed` rather than `app` alone, because a test may have replaced `app`
  // since. Each of those applications is in a cycle with its shell, and empty handlers break it
  // before the base class tears down the rest.
  void TearDown() override {
    // The handlers hold the shell, which holds the application.
    for (auto& a : installed) a->install({});
    ShellTest::TearDown();
  }

  // Carries out the main-thread work until nothing moves any more (tasks spawned by the
  // handlers run on the runtime meanwhile).
  void settle() {
    // An idle round ends the wait only from the seventh on (i = 6), so a task on the runtime gets
    // about 35 ms to queue its first job. After 50 rounds, some 250 ms, it returns without
    // failing, which is why tests that depend on a runtime task use eventually() first.
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(5ms);
      if (app->run_pending() == 0 && i > 5) return;
    }
  }

  std::shared_ptr<shell::Shell> shell;
  std::vector<std::shared_ptr<platform::HeadlessApp>> installed;
  // Whether start() reports the server bound at 8787, as a boot task would have by then.
  bool bound = true;
};

// Each row gives three settings and the three results expected from them. In the first row setup
// is not complete: the settings ask for the browser alone, yet the window is expected and no
// browser. The other four rows go through every pairing of open_app and open_browser once setup is
// complete.
TEST_F(BootFinish, LaunchSettingsDecideWindowDockAndBrowser) {
  struct Case {
    const char* name;
    bool setup_complete, open_app, open_browser;
    bool main_shown, browser, hid_main;
  } cases[] = {
      {"first run ignores the launch settings", false, false, true, true, false, false},
      {"app only", true, true, false, true, false, false},
      {"app and browser", true, true, true, true, true, false},
      {"browser only", true, false, true, false, true, true},
      {"tray only", true, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's splash close spawned a finish on the runtime: let it run (and find the
    // boot complete) before the next case.
    on_rt([] {});
    // A new application for each row, so that windows and opened addresses of the row before
    // cannot count in this one.
    app = std::make_shared<platform::HeadlessApp>();
    config::Settings s;
    s.setup_complete = c.setup_complete;
    s.launch.open_app = c.open_app;
    s.launch.open_browser = c.open_browser;
    s.public_hostname = "localhost";
    start(s);
    ASSERT_TRUE(shell::splash::show(*app));
    // The splash becomes visible only through queued work, so the check for it has to come after
    // this.
    settle();
    ASSERT_TRUE(app->window("splash")->visible);

    run(shell::splash::finish(app, state, memory));
    settle();

    EXPECT_TRUE(memory->boot_complete.load());
    EXPECT_EQ(memory->launch_hid_main.load(), c.hid_main);
    auto main = app->window("main");
    EXPECT_EQ(main.has_value(), c.main_shown);
    if (main) {
      EXPECT_TRUE(main->visible);
      EXPECT_TRUE(main->focused);
      EXPECT_EQ(main->url, shell::launch::app_page_url(s, 8787, "/"));
    }
    // The dock goes with the main window: shown in the rows that show the window, hidden in the
    // browser-only and tray-only rows.
    EXPECT_EQ(app->dock_visible(), c.main_shown);
    // The browser gets the bare public address, without the path and version that the window's own
    // page address carries.
    EXPECT_EQ(app->opened_urls(),
              c.browser ? std::vector<std::string>{"http://localhost:8787"} : std::vector<std::string>{});
    EXPECT_FALSE(app->window("splash")) << "the splash closes in every case";
    // With no window left the platform asks to exit without a code: refused.
    EXPECT_FALSE(app->loop_end());
  }
}

TEST_F(BootFinish, SplashStaysUntilTheNewMainWindowHasPainted) {
  config::Settings s;
  s.window_maximized = true;
  // The width of 1800 is kept, but a height of 500 is under the smallest allowed 640 and is
  // replaced by 1000, as checked below.
  s.window_width = 1800;
  s.window_height = 500;
  start(s);
  ASSERT_TRUE(shell::splash::show(*app));
  settle();

  // There must be no settle() between this and the next four checks: it would carry out the page
  // load, and the state between building and painting would be gone.
  run(shell::splash::finish(app, state, memory));
  // Built, not yet painted: the splash is still there.
  ASSERT_TRUE(app->window("main"));
  EXPECT_FALSE(app->window("main")->visible);
  EXPECT_TRUE(shell::launch::main_awaiting_first_paint(*app, *memory));
  EXPECT_TRUE(app->window("splash"));

  settle();
  auto main = app->window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->maximized);
  EXPECT_EQ(main->width, 1800);
  EXPECT_EQ(main->height, 1000);
  EXPECT_FALSE(app->window("splash"));

  // A later page load neither shows nor maximises it again, nor closes anything.
  ASSERT_TRUE(app->hide_window("main"));
  // Counted after the hide, so that only calls set off by the reload could raise the number.
  const auto before = app->calls().size();
  ASSERT_TRUE(app->reload_page("main"));
  settle();
  EXPECT_FALSE(app->window("main")->visible);
  EXPECT_EQ(app->calls().size(), before);
}

TEST_F(BootFinish, RunsOnlyOnceWhoeverComesFirst) {
  config::Settings s;
  s.setup_complete = true;
  s.launch.open_browser = true;
  start(s);
  ASSERT_TRUE(shell::splash::show(*app));
  settle();
  // The user closes the splash: the handler lets it close and finishes the boot.
  ASSERT_TRUE(app->close_window("splash"));
  // The finish runs on the runtime: the main window is built, loads and shows, the browser opens.
  ASSERT_TRUE(eventually([&] {
    // No loop runs in this test, so the condition itself has to carry out the main-thread jobs
    // that the finish queues; otherwise it would wait in vain.
    app->run_pending();
    const auto main = app->window("main");
    return main && main->visible && !app->window("splash") && app->opened_urls().size() == 1;
  }));
  settle();
  // Taken after settle(), so that a late job of the first finish is not mistaken for work done by
  // the second.
  const auto calls = app->calls().size();

  run(shell::splash::finish(app, state, memory));  // the splash page's finish_boot, too late
  settle();
  EXPECT_EQ(app->calls().size(), calls);
  EXPECT_EQ(app->opened_urls().size(), 1u);
}

// Two shells in one process, each on its own platform and state: the boot of one is not the
// other's, whichever finishes first.
TEST_F(BootFinish, EachOfTwoShellsInOneProcessFinishesItsOwnBoot) {
  config::Settings tray_only;
  tray_only.setup_complete = true;
  tray_only.launch.open_app = false;
  start(tray_only);
  // The second start() overwrites the members, so the first application and shell are kept here
  // for the checks at the end.
  const std::shared_ptr<platform::HeadlessApp> first = app;
  const std::shared_ptr<shell::Shell> first_shell = shell;
  run(shell::splash::finish(first, first_shell->state, first_shell->memory));
  settle();
  EXPECT_FALSE(first->window("main")) << "the launch settings keep the first shell's window hidden";

  app = std::make_shared<platform::HeadlessApp>();
  config::Settings with_app;
  with_app.setup_complete = true;
  with_app.launch.open_app = true;
  start(with_app);
  // If both shells shared one memory, the first finish would already have marked the boot complete
  // and the second shell's window would never come.
  ASSERT_NE(shell->memory, first_shell->memory);
  ASSERT_TRUE(shell::splash::show(*app));
  settle();
  // The second shell's splash closes: its window-event handler finishes that shell's boot.
  ASSERT_TRUE(app->close_window("splash"));
  ASSERT_TRUE(eventually([&] {
    app->run_pending();
    const auto main = app->window("main");
    return main && main->visible;
  })) << "the second shell's boot finish ran, and its window is not kept hidden by the first's";
  EXPECT_FALSE(first->window("main"));
  // Both flags are read after both boots: the first shell's stays set and the second's stays
  // clear, so neither finish wrote to the other's memory.
  EXPECT_TRUE(first_shell->memory->launch_hid_main.load());
  EXPECT_FALSE(shell->memory->launch_hid_main.load());
}

TEST_F(BootFinish, AfterTheLaunchSettingsHidTheMainWindowOpeningTheAppShowsIt) {
  config::Settings s;
  s.setup_complete = true;
  s.launch.open_app = false;
  start(s);
  run(shell::splash::finish(app, state, memory));
  settle();
  EXPECT_TRUE(memory->launch_hid_main.load());
  EXPECT_FALSE(app->window("main"));

  // No window exists yet, so this call builds one. It also clears the mark left by the launch
  // settings and brings back the dock.
  shell::launch::show_main_window(*app, memory, s, 8787);
  settle();
  EXPECT_FALSE(memory->launch_hid_main.load());
  ASSERT_TRUE(app->window("main"));
  EXPECT_TRUE(app->window("main")->visible);
  EXPECT_EQ(app->dock_visible(), true);

  // With the window there, a path moves it there.
  shell::launch::show_main_window(*app, memory, s, 8787, "/settings");
  settle();
  EXPECT_EQ(app->window("main")->url, shell::launch::app_page_url(s, 8787, "/settings"));
}

TEST_F(BootFinish, SplashWindowIsSmallFramelessRoundedAndBuiltOnce) {
  start(config::Settings{});
  ASSERT_TRUE(shell::splash::show(*app));
  // The second call also answers true but creates nothing, hence the single "create" below.
  ASSERT_TRUE(shell::splash::show(*app));
  settle();
  EXPECT_EQ(app->calls("create").size(), 1u);
  auto w = app->window("splash");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, "lumivane://localhost/splash");
  EXPECT_EQ(w->width, 340);
  EXPECT_EQ(w->height, 400);
  EXPECT_FALSE(w->config.decorations);
  EXPECT_FALSE(w->config.resizable);
  EXPECT_EQ(w->corner_radius, 16);
  EXPECT_TRUE(w->visible);
}

TEST_F(BootFinish, ASplashThatCannotBeBuiltIsLoggedAndAnswersFalse) {
  // Replaced before start(), so that the handlers land on this application, which cannot build the
  // splash.
  app = std::make_shared<platform::HeadlessApp>(platform::HeadlessOptions{"lumivane"});
  start(config::Settings{});
  // Has to exist before show() is called, or the warning would be written with nobody collecting
  // it.
  support::LogCapture logs;
  EXPECT_FALSE(shell::splash::show(*app));
  EXPECT_TRUE(logs.contains(support::LogLevel::Warn,
                            "splash window failed: no page engine for embedded pages without a display (headless)"));
}

TEST_F(BootFinish, AFinishBeforeTheBindWaitsAndBuildsForThePortActuallyBound) {
  config::Settings s;
  s.setup_complete = true;
  s.launch.open_browser = true;
  s.public_hostname = "localhost";
  // Must be cleared before start(), which would otherwise report port 8787 as bound.
  bound = false;
  start(s);
  ASSERT_TRUE(shell::splash::show(*app));
  settle();
  // The user closes the splash before the server has bound.
  ASSERT_TRUE(app->close_window("splash"));
  // The boot counts as complete as soon as a finish has taken it on, not when its window exists.
  // So this turns true while the port is still unknown, and the checks below find neither window
  // nor browser.
  ASSERT_TRUE(eventually([&] {
    app->run_pending();
    return memory->boot_complete.load();
  }));
  settle();
  EXPECT_FALSE(app->window("main")) << "no window for a port not yet bound";
  EXPECT_TRUE(app->opened_urls().empty());

  // Deliberately not the 8787 that start() put in the state: the two addresses checked below can
  // hold 40123 only if the finish used the reported port.
  on_rt([&] { shell::launch::report_server_bound(*memory, 40123); });
  ASSERT_TRUE(eventually([&] {
    app->run_pending();
    return app->window("main").has_value() && !app->opened_urls().empty();
  }));
  settle();
  EXPECT_EQ(app->window("main")->url, shell::launch::app_page_url(s, 40123, "/"));
  EXPECT_EQ(app->opened_urls(), std::vector<std::string>{"http://localhost:40123"});
}

TEST_F(BootFinish, AFailedStartShowsItsTextInALocalPageAndOpensNoBrowser) {
  config::Settings s;
  s.setup_complete = true;
  s.launch.open_browser = true;
  bound = false;
  start(s);
  // Reported before the finish runs, so that it has an outcome to act on. The angle brackets in
  // the text are there for the escaping check: they must reach the page as &lt; and &gt;, not as
  // markup.
  on_rt([&] { shell::launch::report_server_failed(*memory, "address 127.0.0.1:8787 in use <by another program>"); });
  run(shell::splash::finish(app, state, memory));
  settle();
  auto main = app->window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->config.html);
  EXPECT_THAT(*main->config.html, ::testing::HasSubstr("address 127.0.0.1:8787 in use &lt;by another program&gt;"));
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(app->opened_urls().empty()) << "whatever answers on that port is not ours";
}

TEST_F(BootFinish, AMainWindowThatCannotBeBuiltIsLogged) {
  start(config::Settings{});
  support::LogCapture logs;
  shell::launch::build_main_window(*app, memory, config::Settings{}, "http://127.0.0.1:8787/?v=0.1.61");
  // The first call takes the label "main" and the second fails on it. Unlike show_main_window(),
  // this function does not reuse a window that is already there.
  shell::launch::build_main_window(*app, memory, config::Settings{}, "http://127.0.0.1:8787/?v=0.1.61");
  EXPECT_TRUE(logs.contains(support::LogLevel::Warn, "main window failed: a window labelled main exists already"));
}

using Handlers = BootFinish;

TEST_F(Handlers, ClosingMainHidesItAndTheDockAndKeepsRunning) {
  start(config::Settings{});
  shell::launch::show_main_window(*app, memory, config::Settings{}, 8787);
  settle();
  ASSERT_TRUE(app->window("main")->visible);

  ASSERT_TRUE(app->close_window("main"));
  settle();
  ASSERT_TRUE(eventually([&] { return app->dock_visible() == false; }));
  // Closing only hides: the window must still exist, so that it can be shown again without being
  // rebuilt.
  ASSERT_TRUE(app->window("main"));
  EXPECT_FALSE(app->window("main")->visible);
  // This mark belongs to the launch settings alone; a window closed by the user does not set it.
  EXPECT_FALSE(memory->launch_hid_main.load());
  EXPECT_FALSE(app->loop_end());
}

TEST_F(Handlers, ASecondStartShowsTheMainWindowEvenWhenTheLaunchSettingsHidIt) {
  config::Settings s;
  s.setup_complete = true;
  s.launch.open_app = false;
  start(s);
  run(shell::splash::finish(app, state, memory));
  settle();
  ASSERT_FALSE(app->window("main"));

  // The handler is called directly, as the platform would on a second start. The window comes
  // later through queued work, so the wait below carries out pending jobs.
  shell::make_handlers(shell).second_instance();
  ASSERT_TRUE(eventually([&] {
    app->run_pending();
    return app->window("main").has_value();
  }));
  settle();
  EXPECT_TRUE(app->window("main")->visible);
  EXPECT_EQ(app->window("main")->url, shell::launch::app_page_url(s, 8787, "/"));
  EXPECT_FALSE(memory->launch_hid_main.load());
}

TEST_F(Handlers, TrayMenuIsHiddenOnCloseAndReportsItsFocus) {
  std::vector<std::string> focus;
  start(config::Settings{});
  // Set after start(), because start() makes a new shell and hooks set earlier would be lost with
  // the old one.
  shell->tray_menu_focused = [&] { focus.push_back("gained"); };
  shell->tray_menu_blurred = [&] { focus.push_back("lost"); };
  platform::WindowConfig c;
  c.label = "tray-menu";
  c.url = "http://127.0.0.1:8787/tray-menu";
  ASSERT_TRUE(app->create_window(c, nullptr));
  ASSERT_TRUE(app->show_window("tray-menu"));

  ASSERT_TRUE(app->close_window("tray-menu"));
  ASSERT_TRUE(app->set_focus("tray-menu", false));
  ASSERT_TRUE(app->set_focus("tray-menu", true));
  app->run_pending();
  ASSERT_TRUE(app->window("tray-menu"));
  EXPECT_FALSE(app->window("tray-menu")->visible);
  // The list is exact, so it also shows that neither showing nor closing the window reported a
  // focus change.
  EXPECT_THAT(focus, ElementsAre("lost", "gained"));
}

TEST(RunEvents, ExitWithoutCodeIsRefusedAndWithACodeEndsTheLoop) {
  shell::Shell shell;
  struct Case {
    std::optional<int> code;
    // Only a missing code is refused. Zero is a code like any other, so the handler must test
    // whether one is present and not whether it is nonzero.
    bool refused;
  } cases[] = {{std::nullopt, true}, {0, false}, {3, false}};
  for (const Case& c : cases) {
    platform::RunEvent e{platform::RunEvent::Kind::ExitRequested, c.code, false};
    shell::run_event_handler(shell, e);
    EXPECT_EQ(e.prevent_exit, c.refused);
  }
}

TEST_F(Handlers, TheLoopOutlivesItsLastWindowAndEndsWithTheRequestedCode) {
  start(config::Settings{});
  platform::Handlers handlers = shell::make_handlers(shell);
  handlers.setup = nullptr;  // no boot task here
  std::thread main_thread([&] { app->run(handlers); });
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the whole process. This guard is declared after the thread and so is destroyed before it:
  // it asks the loop to end, then joins. On the normal path the loop has already ended with code
  // 3, and that has been checked by then.
  struct Join {
    std::thread& t;
    platform::HeadlessApp& app;
    ~Join() {
      app.request_exit(99);
      t.join();
    }
  } join{main_thread, *app};
  platform::WindowConfig c;
  c.label = "other";
  ASSERT_TRUE(app->create_window(c, nullptr));
  ASSERT_TRUE(app->close_window("other"));
  // Here the loop thread does the work, so the condition only looks and does not call
  // run_pending().
  ASSERT_TRUE(eventually([&] { return app->window_labels().empty(); }));
  EXPECT_FALSE(app->wait_for_end(100ms)) << "the exit request without a code is refused";

  app->request_exit(3);
  EXPECT_TRUE(app->wait_for_end(5s));
  EXPECT_EQ(app->loop_end()->code, 3);
  EXPECT_FALSE(app->loop_end()->restart);
}

TEST(HeadlessLoop, ASetupErrorEndsTheLoop) {
  platform::HeadlessApp app;
  platform::Handlers h;
  h.setup = [] { return support::fail("tray failed"); };
  platform::LoopEnd end = app.run(h);
  EXPECT_EQ(end.setup_error, "tray failed");
  // A failed setup must not look like a normal end, so the code has to differ from zero.
  EXPECT_NE(end.code, 0);
}

TEST(HeadlessLoop, MainThreadJobsRunOnTheLoopThread) {
  platform::HeadlessApp app;
  std::thread::id loop_thread;
  std::thread::id job_thread;
  bool on_main = false;
  std::thread t([&] {
    loop_thread = std::this_thread::get_id();
    app.run({});
  });
  // The test does not wait for the loop to have started: a job handed over earlier must be kept
  // until the loop runs it. The restart request inside the job is what ends the loop.
  ASSERT_TRUE(app.run_on_main_thread([&] {
    job_thread = std::this_thread::get_id();
    on_main = app.on_main_thread();
    app.request_restart();
  }));
  ASSERT_TRUE(app.wait_for_end(5s));
  // The job and the loop thread write plain variables, so they are read only after this join,
  // which orders those writes before the checks.
  t.join();
  EXPECT_EQ(job_thread, loop_thread);
  EXPECT_TRUE(on_main);
  EXPECT_TRUE(app.loop_end()->restart);
  // Once the loop has ended nothing would run the job, so it is refused.
  EXPECT_FALSE(app.run_on_main_thread([] {}));
}

TEST(PlatformChoice, HeadlessWithoutADisplayOrWhenAsked) {
  EXPECT_TRUE(platform::choose(false, std::nullopt, std::nullopt).headless);
  // An empty display name counts the same as none.
  EXPECT_TRUE(platform::choose(false, "", "").headless);
  EXPECT_FALSE(platform::choose(false, ":0", std::nullopt).headless);
  EXPECT_FALSE(platform::choose(false, std::nullopt, "wayland-0").headless);
  EXPECT_TRUE(platform::choose(true, ":0", "wayland-0").headless);
  const char* argv[] = {"lumivane", "--headless", "--frobnicate"};
  // The count of 3 includes the program name, which must not turn up among the unknown arguments.
  shell::Options o = shell::parse_args(3, argv);
  EXPECT_TRUE(o.headless);
  EXPECT_THAT(o.unknown, ElementsAre("--frobnicate"));
}

}  // namespace
}  // namespace lumivane::shell_testing
