// The GTK platform on a virtual screen: windows on the application's own scheme, their
// visibility, shape and sizes, page fetches to loopback servers and the Origin they carry, the
// embedded splash page, events to pages, labels and closing, displays.
#include <gmock/gmock.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "api/server.hpp"
#include "appcontext/embedded_files.hpp"
#include "config/names.hpp"
#include "desktop_fixture.hpp"
#include "harness/fake_peer.hpp"
#include "harness/temp_env.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/log.hpp"
#include "tls/certs.hpp"
#include "tls_peer.hpp"

namespace lumivane::platform::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Written 0xRRGGBB like the answers of pixel() and Screenshot::at(), so it compares directly with
// them; 0x00ff00 is what a page from solid_page("#00ff00") paints.
constexpr std::uint32_t kGreen = 0x00ff00;
constexpr std::uint32_t kMagenta = 0xff00ff;
// A GTK window's background before its web view has painted.
constexpr std::uint32_t kEmptyWindow = 0xf6f5f4;

// With no margin and full height the colour reaches the edges of the view, so tests may sample a
// pixel in the window's outermost row or column as well as its middle.
std::string solid_page(std::string_view colour) {
  return "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:" + std::string(colour) +
         "}</style></head><body></body></html>";
}

// The label names the window in calls to the app, while on_screen() finds it among GTK's toplevels
// by title: label "page" is looked up as "probe-page". It is built hidden, so a test decides when
// it maps, or sets `visible` itself.
WindowConfig probe(std::string label, std::string url, double width = 400, double height = 300) {
  WindowConfig c;
  c.label = label;
  c.title = "probe-" + label;
  c.url = std::move(url);
  c.width = width;
  c.height = height;
  c.visible = false;
  return c;
}

// A page-load hook that counts finished loads.
struct LoadCounter {
  // The counters are shared with the hook, which holds its own references, and atomic because the
  // scenario's thread polls them while the hook may run on another thread. One LoadCounter may
  // serve several windows; their loads then add up.
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  // Whatever is not PageLoad::Finished counts as started.
  PageLoadHook hook() const {
    return
        [f = finished, s = started](App&, std::string_view, PageLoad e) { (e == PageLoad::Finished ? *f : *s) += 1; };
  }
};

// The fetch a page makes to a loopback server; it reports the outcome by opening `report`.
std::string fetch_page(const std::string& url, const std::string& report = "/report", bool json = true) {
  // Both addresses are pasted unescaped into single-quoted script strings, so neither may hold a
  // quote or a backslash. The report is a navigation to the page's own host, which Pages records
  // before it looks the path up; no page needs to exist there. With `json` the Content-Type header
  // makes a cross-origin fetch send an OPTIONS preflight first. A refused fetch ends in the catch
  // and reports "error=" instead of "status=".
  return "<!doctype html><html><body><script>"
         "fetch('" +
         url + "'" + (json ? ",{headers:{'Content-Type':'application/json'}}" : "") +
         ")"
         ".then(r=>r.text().then(t=>{location.href='" +
         report +
         "?status='+r.status+'&body='+encodeURIComponent(t)}))"
         ".catch(e=>{location.href='" +
         report + "?error='+encodeURIComponent(String(e))});" + "</script></body></html>";
}

TEST_F(Desktop, BuildsAWindowForAPageOnTheOwnSchemeAndShowsAndHidesIt) {
  pages.add("/page.html", solid_page("#00ff00"));
  LoadCounter loads;
  // An ASSERT that fails in the scenario leaves only this lambda: run() still asks the loop to
  // exit, and the checks after run() are still made.
  run([&] {
    ASSERT_TRUE(app->create_window(probe("page", "lumivane://localhost/page.html"), loads.hook()));
    EXPECT_TRUE(app->has_window("page"));
    // The answer is an optional: a hidden window gives false, an unknown label gives nullopt,
    // which does not equal false.
    EXPECT_EQ(app->window_visible("page"), false);
    ASSERT_TRUE(eventually([&] { return *loads.finished >= 1; })) << "the page never finished loading";
    EXPECT_EQ(*loads.started, 1);
    EXPECT_THAT(pages.requests(), Contains(::testing::Field(&Pages::Request::path, "/page.html")));
    EXPECT_FALSE(on_screen("probe-page")->mapped) << "built hidden, it stays hidden until shown";

    ASSERT_TRUE(app->show_window("page"));
    EXPECT_EQ(app->window_visible("page"), true);
    // The app counts the window as visible at once, but its mapping is looked up through GTK and
    // may come later, hence the polling.
    ASSERT_TRUE(eventually([&] { return on_screen("probe-page")->mapped; }));
    const OnScreen where = *on_screen("probe-page");
    EXPECT_EQ(where.width, 400);
    EXPECT_EQ(where.height, 300);
    // Centred on the 1920 x 1200 screen, and the page is painted.
    EXPECT_EQ(where.x, (1920 - 400) / 2);
    // In numbers the window's origin is (760, 450), so the pixel polled next, 200 right and 150
    // down, is (960, 600), the middle of both the window and the screen.
    EXPECT_EQ(where.y, (1200 - 300) / 2);
    // A mapped window may still show its empty background, so the page's own colour is what proves
    // that it was painted.
    ASSERT_TRUE(eventually([&] { return pixel(where.x + 200, where.y + 150) == kGreen; }))
        << "the page never reached the screen";
    (void)screenshot("window-shown");
    EXPECT_EQ(app->window_geometry("page")->width, 400);

    // Every window gets the application's icon unless it sets one.
    EXPECT_EQ(on_main<int>([] {
                // GTK hands over the list but keeps the icons in it, so only the list is freed. An
                // empty list gives 0 and fails the comparison with 32.
                GList* icons = gtk_window_get_default_icon_list();
                const int width = icons ? gdk_pixbuf_get_width(GDK_PIXBUF(icons->data)) : 0;
                g_list_free(icons);
                return width;
              }),
              32);

    ASSERT_TRUE(app->focus_window("page"));
    EXPECT_TRUE(eventually([&] { return app->window_focused("page") == true; }));

    ASSERT_TRUE(app->hide_window("page"));
    EXPECT_EQ(app->window_visible("page"), false);
    EXPECT_TRUE(eventually([&] { return !on_screen("probe-page")->mapped; }));
    EXPECT_TRUE(app->has_window("page"));
    // The count is compared exactly, not with "at least", so a reload on hiding or on showing
    // again would make it 2.
    EXPECT_EQ(*loads.finished, 1) << "hiding does not reload";

    // Shown again, the same page is there without a new load.
    ASSERT_TRUE(app->show_window("page"));
    EXPECT_TRUE(eventually([&] { return on_screen("probe-page")->mapped; }));
    EXPECT_EQ(*loads.finished, 1);
  });
  // The handlers that run() installs record events as "label:kind". Other focus and blur events
  // may be recorded too, so the test looks for one entry and not for a whole list.
  EXPECT_THAT(events(), Contains("page:focus"));
}

TEST_F(Desktop, APageOnTheOwnSchemeFetchesALoopbackServerAndSendsItsOrigin) {
  lumivane::testing::FakePeer peer;
  const std::string origin = "lumivane://localhost";
  // The page's origin differs from the peer's, so the browser engine sends OPTIONS before the GET
  // and wants the CORS headers on both answers. Without them the fetch would be rejected and the
  // page would report an error.
  for (const char* method : {"GET", "OPTIONS"}) {
    peer.on(method, "/api/health")
        .json(200, R"({"app":"lumivane","ok":true})")
        .header("Access-Control-Allow-Origin", origin)
        .header("Access-Control-Allow-Headers", "*")
        .header("Access-Control-Allow-Methods", "*");
  }
  pages.add("/fetch.html", fetch_page(peer.url() + "/api/health"));
  run([&] {
    ASSERT_TRUE(app->create_window(probe("fetch", "lumivane://localhost/fetch.html"), {}));
    auto report = pages.wait_for("/report");
    ASSERT_TRUE(report) << "the page never reported";
    // The body went through encodeURIComponent and the query is compared as it was sent: %7B is an
    // opening brace, %22 a quote, %3A a colon, %2C a comma.
    EXPECT_EQ(*report, "status=200&body=%7B%22app%22%3A%22lumivane%22%2C%22ok%22%3Atrue%7D");
  });
  // WebKitGTK names the page's origin by the scheme and host, without a port; the server's
  // origin rule reads the same two constants.
  auto get = peer.last("/api/health");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->header("Origin"), origin);
  EXPECT_EQ(origin, std::string(config::kWebviewScheme) + "://" + std::string(config::kWebviewLoopbackHost));
  std::size_t preflights = 0;
  for (const auto& r : peer.requests()) {
    // The preflight has to name the origin as well, since a server decides on it before it sees
    // the real request.
    if (r.method == "OPTIONS") {
      ++preflights;
      EXPECT_EQ(r.header("Origin"), origin);
    }
  }
  EXPECT_EQ(preflights, 1u) << "a JSON content type makes the fetch ask first";
}

TEST_F(Desktop, TheServersOriginRuleLetsTheOwnSchemeThrough) {
  runtime::Runtime rt;
  rt.start();
  lumivane::testing::TempDir tmp;
  { std::ofstream(tmp.path() / "index.html") << "<!doctype html><title>dashboard</title>"; }
  config::Settings settings;
  // Port 0 lets the system pick a free port; the address below is therefore built from bound_port,
  // which is read once the start has succeeded, and not from the settings.
  settings.server_port = 0;
  state::SharedState state = state::AppState::create(settings);
  api::StartHooks hooks;
  hooks.static_dir = tmp.path();
  api::StartResult started = rt.block_on(api::start(state, web::Router{}, web::Router{}, std::move(hooks)));
  ASSERT_TRUE(started) << started.error;
  const std::string base = "http://127.0.0.1:" + std::to_string(state->bound_port.load());

  pages.add("/fetch.html", fetch_page(base + "/api/health"));
  run([&] {
    ASSERT_TRUE(app->create_window(probe("server", "lumivane://localhost/fetch.html"), {}));
    auto report = pages.wait_for("/report");
    ASSERT_TRUE(report) << "the page never reported";
    // Unlike with the fake peer, the test sets no CORS headers here: a status of 200 reaches the
    // page only if the server itself let this origin through, preflight included.
    EXPECT_EQ(*report, "status=200&body=%7B%22app%22%3A%22lumivane%22%2C%22ok%22%3Atrue%7D");
  });
  // The task is aborted and then joined while the runtime still works, because block_on needs it;
  // the runtime stops last.
  started.task->abort();
  runtime::TaskHandle task = *started.task;
  rt.block_on(task.join());
  rt.stop();
}

TEST_F(Desktop, TheOwnSchemeAnswersWithTheSourcesStatusAndOnlyForItsHost) {
  // The relative address stays on the page's own scheme and host. No page is added under it, so
  // Pages answers 404 with the text "Not Found", and a 404 is still an answer for fetch: it
  // reports a status, not an error.
  pages.add("/missing.html", fetch_page("/nothing-here", "/report-missing", false));
  // This page does exist in the source, and the source records each path it is asked for, so the
  // path's absence from the record shows that the request never got that far.
  pages.add("/only-here.html", solid_page("#fff"));
  LoadCounter elsewhere;
  run([&] {
    ASSERT_TRUE(app->create_window(probe("missing", "lumivane://localhost/missing.html"), {}));
    auto missing = pages.wait_for("/report-missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "status=404&body=Not%20Found");
    // Another host of the scheme gets a 404 without the source being asked.
    ASSERT_TRUE(app->create_window(probe("elsewhere", "lumivane://elsewhere/only-here.html"), elsewhere.hook()));
    ASSERT_TRUE(eventually([&] { return *elsewhere.finished >= 1; }));
  });
  for (const auto& r : pages.requests()) EXPECT_NE(r.path, "/only-here.html");
}

TEST_F(Desktop, PagesAcceptOurCertificateOnlyForTheHostsItIsTrustedFor) {
  lumivane::testing::TempDir tmp;
  // Set before the certificate is written, so that files placed by XDG_CONFIG_HOME land in the
  // temporary directory and not in the user's configuration.
  lumivane::testing::ScopedEnv config_home("XDG_CONFIG_HOME", tmp.path().string());
  auto pair = tls::write_cert({"127.0.0.1"});
  ASSERT_TRUE(pair) << pair.error();
  TlsPeer peer(pair->cert, pair->key);
  ASSERT_TRUE(peer.ok());
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/api/health";
  // Each case reports to a path of its own, because wait_for() returns the first request to a
  // path: with a shared one the later cases would read the first case's answer.
  pages.add("/untrusted.html", fetch_page(url, "/report-untrusted", false));
  pages.add("/other-host.html", fetch_page(url, "/report-other-host", false));
  pages.add("/trusted.html", fetch_page(url, "/report-trusted", false));
  run([&] {
    EXPECT_FALSE(app->trust_certificate("not a certificate", {"127.0.0.1"}));

    // The cases go from no trust to the right trust, since trust_certificate() changes what pages
    // opened later in the same app accept. Only the last fetch should be answered, which the count
    // at the end checks.
    ASSERT_TRUE(app->create_window(probe("untrusted", "lumivane://localhost/untrusted.html"), {}));
    auto untrusted = pages.wait_for("/report-untrusted");
    ASSERT_TRUE(untrusted);
    EXPECT_THAT(*untrusted, ::testing::StartsWith("error=")) << "a self-signed certificate is refused by default";

    ASSERT_TRUE(app->trust_certificate(pair->cert, {"localhost"}));
    ASSERT_TRUE(app->create_window(probe("other-host", "lumivane://localhost/other-host.html"), {}));
    auto other = pages.wait_for("/report-other-host");
    ASSERT_TRUE(other);
    EXPECT_THAT(*other, ::testing::StartsWith("error=")) << "trusted for another host only";

    ASSERT_TRUE(app->trust_certificate(pair->cert, {"127.0.0.1"}));
    ASSERT_TRUE(app->create_window(probe("trusted", "lumivane://localhost/trusted.html"), {}));
    auto trusted = pages.wait_for("/report-trusted");
    ASSERT_TRUE(trusted);
    EXPECT_EQ(*trusted, "status=200&body=%7B%22tls%22%3Atrue%7D");
  });
  // Counted once the peer's write has returned, which may be after the page has read it.
  EXPECT_TRUE(eventually([&] { return peer.answered() == 1; })) << peer.answered();
}

TEST_F(Desktop, RoundedCornersShowTheScreenBehindTheWindow) {
  pages.add("/green.html", solid_page("#00ff00"));
  LoadCounter loads;
  run([&] {
    // The root window gets a colour that differs from the page's, so a cut-away corner can be told
    // from a painted one.
    paint_root(kMagenta);
    WindowConfig c = probe("rounded", "lumivane://localhost/green.html", 340, 400);
    c.decorations = false;
    c.resizable = false;
    c.maximizable = false;
    ASSERT_TRUE(app->create_window(c, loads.hook()));
    // The radius is set by a job on the main thread and before the window is shown. The assertion
    // covers only that the job was taken; the pixels below check the shape.
    ASSERT_TRUE(app->run_on_main_thread([this] { (void)app->set_corner_radius("rounded", 16); }));
    ASSERT_TRUE(eventually([&] { return *loads.finished >= 1; }));
    ASSERT_TRUE(app->show_window("rounded"));
    ASSERT_TRUE(eventually([&] { return on_screen("probe-rounded")->mapped; }));
    const OnScreen w = *on_screen("probe-rounded");
    ASSERT_EQ(w.width, 340);
    ASSERT_EQ(w.height, 400);
    ASSERT_TRUE(eventually([&] { return pixel(w.x + 170, w.y + 200) == kGreen; }))
        << "the page never reached the screen";
    // One screenshot serves all the checks below, so they look at the same frame, which separate
    // calls of pixel() would not ensure.
    std::optional<Screenshot> shot = screenshot("rounded-corners");
    ASSERT_TRUE(shot);
    // The last column and row that belong to the window: with x = 790 and a width of 340 that is
    // 1129, as 1130 already lies outside.
    const int r = w.x + w.width - 1;
    const int b = w.y + w.height - 1;
    // The four corner pixels are the root window's; a radius further in, the page's.
    for (auto [x, y] : {std::pair{w.x, w.y}, std::pair{r, w.y}, std::pair{w.x, b}, std::pair{r, b}}) {
      EXPECT_EQ(shot->at(x, y), kMagenta) << "corner at " << x << "," << y;
    }
    // Two points are the centres of opposite corner circles, and two lie on the straight left and
    // top edges, where the rounding must not take anything away.
    for (auto [x, y] : {std::pair{w.x + 16, w.y + 16}, std::pair{r - 16, b - 16}, std::pair{w.x, w.y + 200},
                        std::pair{w.x + 170, w.y}}) {
      EXPECT_EQ(shot->at(x, y), kGreen) << "inside at " << x << "," << y;
    }
    // Along the diagonal of a corner the shape follows the circle: 4 pixels in from the corner
    // is still outside it, 6 is inside.
    EXPECT_EQ(shot->at(w.x + 4, w.y + 4), kMagenta);
    // The circle's centre is 16 pixels in from both edges. From 4 pixels in, it is 12 away each
    // way, about 17 in all and beyond the radius of 16; from 6 pixels in, it is 10 each way, about
    // 14 and within it.
    EXPECT_EQ(shot->at(w.x + 6, w.y + 6), kGreen);
  });
}

TEST_F(Desktop, ATakenLabelIsRefusedWithAWarning) {
  pages.add("/a.html", solid_page("#fff"));
  support::LogCapture logs;
  LoadCounter loads;
  run([&] {
    ASSERT_TRUE(app->create_window(probe("twice", "lumivane://localhost/a.html"), loads.hook()));
    support::Result<void> second = app->create_window(probe("twice", "lumivane://localhost/a.html"), loads.hook());
    EXPECT_FALSE(second);
    EXPECT_THAT(second.error(), HasSubstr("exists already"));
    // An address that windows do not show is refused up front too.
    EXPECT_FALSE(app->create_window(probe("other", "file:///etc/passwd"), {}));
    EXPECT_FALSE(app->create_window(probe("other", "not a url"), {}));
    EXPECT_FALSE(app->has_window("other"));
    EXPECT_FALSE(app->navigate_window("twice", "javascript:alert(1)"));
    // Waiting for the first window's load makes sure that its request is in the record before the
    // loop ends and the requests are counted.
    EXPECT_TRUE(eventually([&] { return *loads.finished >= 1; }));
  });
  EXPECT_TRUE(logs.contains(support::LogLevel::Warn, "window label already taken"));
  std::size_t built = 0;
  for (const auto& r : pages.requests()) built += r.path == "/a.html";
  EXPECT_EQ(built, 1u) << "only one window was built";
}

TEST_F(Desktop, SizesAreClampedBeforeTheyBecomeWindowIntegers) {
  pages.add("/a.html", solid_page("#fff"));
  // A NaN compares false with everything, so a plain minimum and maximum may let it pass, and
  // converting it or a value like 1e12 to an int is undefined behaviour in C++.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  run([&] {
    WindowConfig huge = probe("huge", "lumivane://localhost/a.html", 1e12, nan);
    huge.min_width = nan;
    huge.min_height = -1e12;
    ASSERT_TRUE(app->create_window(huge, {}));
    ASSERT_TRUE(app->show_window("huge"));
    ASSERT_TRUE(eventually([&] { return on_screen("probe-huge")->mapped; }));
    // As wide as the screen's work area, and the fallback height for a NaN.
    OnScreen s = *on_screen("probe-huge");
    EXPECT_EQ(s.width, 1920);
    EXPECT_EQ(s.height, 600);

    // Sizes and positions that are not finite or far out of range are accepted and must do no
    // harm; what the test then measures is the ordinary 1800 x 1000 that follows.
    ASSERT_TRUE(app->set_window_size("huge", nan, std::numeric_limits<double>::infinity()));
    ASSERT_TRUE(app->set_window_position("huge", -1e12, nan));
    ASSERT_TRUE(app->set_window_size("huge", 1800, 1000));
    EXPECT_TRUE(eventually([&] {
      auto g = app->window_geometry("huge");
      return g && g->width == 1800 && g->height == 1000;
    }));
    s = *on_screen("probe-huge");
    EXPECT_EQ(s.width, 1800);
    EXPECT_EQ(s.height, 1000);

    // A resize stays within the work area too, as does a minimum size.
    ASSERT_TRUE(app->set_window_size("huge", 5000, 1e12));
    // The request for 5000 x 1e12 ends as 1920 x 1200, the whole screen.
    EXPECT_TRUE(eventually([&] {
      auto g = app->window_geometry("huge");
      return g && g->width == 1920 && g->height == 1200;
    }));
    // The minimum of 3000 x 2000 is larger than both the requested size and the screen. Limited to
    // the work area it becomes 1920 x 1200, and it then wins over 640 x 480.
    WindowConfig tall = probe("tall", "lumivane://localhost/a.html", 640, 480);
    tall.min_width = 3000;
    tall.min_height = 2000;
    ASSERT_TRUE(app->create_window(tall, {}));
    ASSERT_TRUE(app->show_window("tall"));
    ASSERT_TRUE(eventually([&] { return on_screen("probe-tall")->mapped; }));
    EXPECT_TRUE(eventually([&] {
      const OnScreen t = *on_screen("probe-tall");
      return t.width == 1920 && t.height == 1200;
    })) << on_screen("probe-tall")->width << "x" << on_screen("probe-tall")->height;
  });
}

TEST_F(Desktop, ClosingAsksTheHandlerAndTheLastWindowAsksToExitWithoutACode) {
  pages.add("/a.html", solid_page("#fff"));
  // The handler in run() sets prevent_close for labels in this set, so the first request to close
  // this window is refused.
  keep_open.insert("kept");
  LoadCounter loads;
  const LoopEnd end = run([&] {
    ASSERT_TRUE(app->create_window(probe("kept", "lumivane://localhost/a.html"), loads.hook()));
    ASSERT_TRUE(app->create_window(probe("gone", "lumivane://localhost/a.html"), loads.hook()));
    // Both windows share one counter, so two finished loads mean that each page is there.
    ASSERT_TRUE(eventually([&] { return *loads.finished >= 2; }));
    // True here means that the request was taken, not that the window closed: the handler refuses
    // this one, and the window is still there below.
    ASSERT_TRUE(app->close_window("kept"));
    ASSERT_TRUE(app->close_window("gone"));
    ASSERT_TRUE(eventually([&] { return !app->has_window("gone"); }));
    EXPECT_TRUE(app->has_window("kept"));
    // A window that is gone has no visibility at all, which differs from the false of a hidden
    // one.
    EXPECT_EQ(app->window_visible("gone"), std::nullopt);
    EXPECT_FALSE(app->show_window("gone"));
    {
      std::lock_guard lk(mutex);
      // One window is still open, so nothing has asked to exit yet.
      EXPECT_EQ(codeless_exit_requests, 0);
    }
    keep_open.clear();
    ASSERT_TRUE(app->close_window("kept"));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mutex);
      return codeless_exit_requests == 1;
    })) << "the last window going asks to exit without a code";
    // The request was refused: the loop still runs jobs.
    EXPECT_TRUE(loop_running());
  });
  // This 0 comes from the request_exit(0) that run() makes after the scenario. Its handler refuses
  // only requests without a code, so this one ends the loop.
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.handed_over);
  const auto ev = events();
  EXPECT_THAT(ev, Contains("kept:close"));
  EXPECT_THAT(ev, Contains("gone:destroyed"));
  EXPECT_THAT(ev, Contains("kept:destroyed"));
}

TEST_F(Desktop, ReportsTheMonitorItsWorkAreaAndTheCursor) {
  EXPECT_FALSE(app->monitors()) << "no answers before the loop runs";
  run([&] {
    auto monitors = app->monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 1u);
    const Monitor& m = monitors->front();
    EXPECT_EQ(m.frame.width, 1920);
    EXPECT_EQ(m.frame.height, 1200);
    EXPECT_EQ(m.work_area.width, 1920);
    EXPECT_EQ(m.scale_factor, 1);
    auto primary = app->primary_monitor();
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->frame.width, 1920);
    auto cursor = app->cursor_position();
    ASSERT_TRUE(cursor);
    // Valid positions run from 0 to 1919 across and 0 to 1199 down, so the upper bounds are
    // exclusive.
    EXPECT_GE(cursor->x, 0);
    EXPECT_LT(cursor->x, 1920);
    EXPECT_GE(cursor->y, 0);
    EXPECT_LT(cursor->y, 1200);
  });
}

TEST_F(Desktop, EventsReachThePages) {
  pages.add("/listen.html",
            "<!doctype html><html><body><script>"
            "window.addEventListener('lumivane:event',e=>{location.href='/report?event='+e.detail.event+"
            "'&payload='+encodeURIComponent(JSON.stringify(e.detail.payload))});"
            "fetch('/ready');"
            "</script></body></html>");
  run([&] {
    ASSERT_TRUE(app->create_window(probe("listen", "lumivane://localhost/listen.html"), {}));
    // The page adds its listener before it fetches /ready, so once that request is seen an event
    // cannot arrive too early and be lost. The 404 it gets does not matter.
    ASSERT_TRUE(pages.wait_for("/ready"));
    // The payload holds escaped quotes and a closing script tag, which would break out of a string
    // or a script if it were pasted in carelessly; the report must give back the same JSON.
    ASSERT_TRUE(app->emit("boot-progress", R"({"stage":"binding","message":"a \"quoted\" </script> text"})"));
    auto report = pages.wait_for("/report");
    ASSERT_TRUE(report);
    EXPECT_EQ(*report,
              "event=boot-progress&payload=%7B%22stage%22%3A%22binding%22%2C%22message%22%3A%22a%20%5C%22quoted%5C%"
              "22%20%3C%2Fscript%3E%20text%22%7D");
  });
}

TEST_F(Desktop, ShowsALocalDocument) {
  LoadCounter loads;
  run([&] {
    // The document comes from `html`, with no address to load. The window is also built visible,
    // so it has to map without a call to show_window().
    WindowConfig c = probe("local", "");
    c.html = solid_page("#00ff00");
    c.visible = true;
    ASSERT_TRUE(app->create_window(c, loads.hook()));
    ASSERT_TRUE(eventually([&] { return *loads.finished >= 1; }));
    ASSERT_TRUE(eventually([&] { return on_screen("probe-local")->mapped; }));
    const OnScreen w = *on_screen("probe-local");
    EXPECT_TRUE(eventually([&] { return pixel(w.x + 200, w.y + 150) == kGreen; }));
  });
}

// ---- the dashboard build on the own scheme ---------------------------------------------------

class Splash : public Desktop {
 protected:
  // Replaces the fixture's usual source, so `pages` neither serves nor records anything in these
  // tests; `requested` does the recording.
  void SetUp() override {
    // The real table, with a record of what it answered and how.
    EmbeddedSource real = dashboard_source();
    make([this, real](std::string_view path, std::string_view query) {
      {
        // The lock covers only the record and is released before the real source runs. The same
        // mutex guards the fixture's window events.
        std::lock_guard lk(mutex);
        requested.push_back(std::string(path));
      }
      return real(path, query);
    });
  }
  std::vector<std::string> requested;
};

TEST_F(Splash, LoadsEveryFileFromTheTableAndReachesTheServer) {
  // With an empty table the test fails here at once instead of waiting for a page that cannot
  // load.
  if (appcontext::dashboard_files().empty()) FAIL() << "no dashboard build was embedded";
  lumivane::testing::FakePeer server;
  for (const char* path : {"/api/health", "/api/boot/providers"}) {
    for (const char* method : {"GET", "OPTIONS"}) {
      server.on(method, path)
          .json(200, std::string(path) == "/api/health" ? R"({"app":"lumivane","ok":true})"
                                                        : R"({"total":0,"done":0,"pending":[],"finished":true})")
          .header("Access-Control-Allow-Origin", "lumivane://localhost")
          .header("Access-Control-Allow-Headers", "*")
          .header("Access-Control-Allow-Methods", "*");
    }
  }
  LoadCounter loads;
  run([&] {
    // The page learns the server's address from its query, as the fake peer's port is known only
    // at run time.
    WindowConfig c = probe("splash", "lumivane://localhost/splash?api=" + server.url(), 340, 400);
    c.decorations = false;
    ASSERT_TRUE(app->create_window(c, loads.hook()));
    ASSERT_TRUE(eventually([&] { return *loads.finished >= 1; }));
    // The page waits for the server's health, then asks for the provider scan: the second
    // request comes only after the first succeeded, CORS included.
    EXPECT_TRUE(server.wait_for_requests("/api/boot/providers", 1, kHangBound));
    ASSERT_TRUE(app->show_window("splash"));
    ASSERT_TRUE(eventually([&] { return on_screen("probe-splash")->mapped; }));
    // A view built hidden paints its page only once shown: wait until the page (not the
    // window's empty background) is on the screen, then let the last frame land.
    const OnScreen where = *on_screen("probe-splash");
    EXPECT_TRUE(eventually([&] { return pixel(where.x + 170, where.y + 200) != kEmptyWindow; }))
        << "the splash page never reached the screen";
    std::this_thread::sleep_for(200ms);
    (void)screenshot("splash");
  });
  // Only GETs are counted, so a preflight does not disturb the count; a page that kept asking
  // after a good answer would fail it.
  EXPECT_EQ(server.count("GET", "/api/health"), 1u);
  const appcontext::FileTable table = appcontext::dashboard_files();
  std::lock_guard lk(mutex);
  ASSERT_FALSE(requested.empty());
  // The source gets path and query apart, so the document is recorded as "/splash" without its
  // "?api=" part.
  EXPECT_EQ(requested.front(), "/splash");
  bool route_module = false;
  for (const std::string& path : requested) {
    if (path == "/splash") continue;
    // Everything the document pulls in is an exact entry: nothing falls back to the index.
    EXPECT_NE(table.find(path), nullptr) << path;
    // Only the start of the module's file name is compared, leaving the rest free to differ
    // between builds. The number 8 has to match the splash route's node in the embedded dashboard,
    // so a change to the routes may call for a new number.
    route_module = route_module || path.starts_with("/_app/immutable/nodes/8.");
  }
  EXPECT_TRUE(route_module) << "the splash route's module was never loaded";
  // Nothing but the two API calls went to the server.
  for (const auto& r : server.requests()) EXPECT_THAT(r.path, ::testing::StartsWith("/api/")) << r.path;
}

}  // namespace
}  // namespace lumivane::platform::testing
