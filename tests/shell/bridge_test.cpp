// The page bridge's shell side: the permission set as data, its origin check, and the twenty
// commands and the platform commands answered through the same entry the windows use.
#include <gtest/gtest.h>

#include <future>

#include "config/names.hpp"
#include "main_page_fixture.hpp"
#include "platform/bridge_script.hpp"
#include "shell/acl.hpp"
#include "shell/commands.hpp"
#include "shell/page_bridge.hpp"
#include "shell/tray_menu.hpp"

namespace lumivane::shell_testing {
namespace {

namespace acl = shell::acl;
namespace bridge = shell::bridge;

TEST(PermissionSet, ResolvesOneHundredThirtyThreeCommandsWithThirteenGrantsEach) {
  // Twenty commands with an allow and a deny entry each make 40; the next two lines pin the order
  // within a pair.
  EXPECT_EQ(acl::app_manifest().size(), 40u);
  EXPECT_EQ(acl::app_manifest().front().identifier, "allow-boot-complete");
  EXPECT_EQ(acl::app_manifest()[1].identifier, "deny-boot-complete");

  const acl::Capability& cap = acl::capability();
  EXPECT_EQ(cap.windows, (std::vector<std::string>{"main", "splash", "tray-menu"}));
  std::vector<std::string> patterns;
  // Kept in declaration order, because the grants further down are compared with it position by
  // position.
  for (const acl::OriginPattern& p : cap.remote) patterns.push_back(p.text());
  EXPECT_EQ(patterns, (std::vector<std::string>{
                          "http://localhost:*", "https://localhost:*", "http://127.0.0.1:*", "https://127.0.0.1:*",
                          "http://lumivane.localhost", "https://lumivane.localhost", "http://lumivane.localhost:*",
                          "https://lumivane.localhost:*", "http://lumivane.local", "https://lumivane.local",
                          "http://lumivane.local:*", "https://lumivane.local:*"}));

  const acl::ResolvedTable& t = acl::table();
  EXPECT_EQ(t.allowed.size(), 133u);
  // With no denials, a command is refused simply by being absent from the allowed table.
  EXPECT_TRUE(t.denied.empty());
  for (const auto& [command, grants] : t.allowed) {
    // One grant for local pages plus one for each of the 12 remote patterns. The assertion also
    // protects the loop below, which uses the grant's position as an index into patterns.
    ASSERT_EQ(grants.size(), 13u) << command;
    EXPECT_FALSE(grants[0].remote) << command << ": the first grant is for local pages";
    for (std::size_t i = 1; i < grants.size(); ++i) EXPECT_EQ(grants[i].remote->text(), patterns[i - 1]);
    for (const acl::Grant& g : grants) EXPECT_EQ(g.windows, cap.windows);
  }
  EXPECT_EQ(t.opener_allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  // Each of the application's own commands must have an entry, so a command added without a
  // permission fails here.
  for (std::string_view c : acl::app_commands()) EXPECT_TRUE(t.allowed.contains(c)) << c;
  // A sample across the plugins. An entry here is only a permission: "plugin:menu|append" is
  // listed, yet a call to it still ends in "not found" until something handles it.
  for (const char* c :
       {"plugin:app|version", "plugin:event|listen", "plugin:window|inner_size", "plugin:window|start_dragging",
        "plugin:window|internal_toggle_maximize", "plugin:webview|create_webview_window", "plugin:process|restart",
        "plugin:updater|check", "plugin:opener|open_url", "plugin:menu|append", "plugin:resources|close"})
    EXPECT_TRUE(t.allowed.contains(c)) << c;
  for (const char* c : {"plugin:window|maximize", "plugin:window|minimize", "plugin:opener|open_path", "nope"})
    EXPECT_FALSE(t.allowed.contains(c)) << c;
}

TEST(PermissionSet, ChecksWindowAndOriginByThePatterns) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost/", true},
      {"http://localhost:80/", true},
      {"https://127.0.0.1:9/", true},
      {"http://127.0.0.1:8787/providers?p=ollama&v=0.1.61", true},
      {"http://LUMIVANE.localhost/", true},
      {"https://lumivane.localhost/", true},
      {"http://lumivane.localhost:80/", true},  // the default port is no explicit port
      {"http://lumivane.localhost:5173/", true},
      {"https://lumivane.local:8443/x", true},
      {"lumivane://localhost/splash", true},
      {"http://example.test/", false},
      {"http://127.0.0.1.example.test/", false},
      {"http://localhost@example.test/", false},
      {"http://127.0.0.2:8787/", false},
      {"ftp://localhost/", false},
      {"about:blank", false},
      {"", false},
      {"http://localhost:99999/", false},
  };
  for (const Case& c : cases) {
    // Each address is tried with two different commands and windows, so the result can depend only
    // on the address.
    EXPECT_EQ(acl::allowed("get_api_base", "main", c.url), c.allowed) << c.url;
    EXPECT_EQ(acl::allowed("plugin:window|inner_size", "tray-menu", c.url), c.allowed) << c.url;
  }
  EXPECT_TRUE(acl::allowed("finish_boot", "splash", "lumivane://localhost/splash"));
  // From here on the address is one the table allows, so the refusals come from the window label
  // or the command. Both are compared exactly, including case.
  EXPECT_FALSE(acl::allowed("get_api_base", "x", "http://127.0.0.1:8787/"));
  EXPECT_FALSE(acl::allowed("get_api_base", "Main", "http://127.0.0.1:8787/"));
  EXPECT_FALSE(acl::allowed("plugin:window|maximize", "main", "http://127.0.0.1:8787/"));
  EXPECT_FALSE(acl::allowed("GET_API_BASE", "main", "http://127.0.0.1:8787/"));

  // Only pages this process serves: the bound port (either scheme's default counts as that
  // port), the application's own scheme.
  EXPECT_TRUE(bridge::own_origin("http://127.0.0.1:8787/", 8787, true));
  EXPECT_TRUE(bridge::own_origin("http://lumivane.localhost:8787/x", 8787, true));
  // No port in an https address means 443, which equals the bound port here.
  EXPECT_TRUE(bridge::own_origin("https://127.0.0.1/", 443, true));
  EXPECT_TRUE(bridge::own_origin("lumivane://localhost/splash", 8787, true));
  EXPECT_FALSE(bridge::own_origin("http://127.0.0.1:8788/", 8787, true));
  // The permission patterns accept this address, but without a port it means 80 and not 8787. This
  // check is narrower than the patterns.
  EXPECT_FALSE(bridge::own_origin("http://localhost/", 8787, true));
  // The application's own scheme is not enough; its host must match too.
  EXPECT_FALSE(bridge::own_origin("lumivane://elsewhere/splash", 8787, true));
  EXPECT_TRUE(bridge::allow_navigation("http://127.0.0.1:8787/models", 8787, true));
  // Our pages need no frames and no documents of their own making.
  EXPECT_FALSE(bridge::allow_navigation("about:blank", 8787, true));
  EXPECT_FALSE(bridge::allow_navigation("about:srcdoc", 8787, true));
  EXPECT_FALSE(bridge::allow_navigation("data:text/html,x", 8787, true));
  EXPECT_FALSE(bridge::allow_navigation("file:///etc/passwd", 8787, true));
  EXPECT_FALSE(bridge::allow_navigation("https://example.test/", 8787, true));
  // The right port on a foreign host, then the right host on a foreign port: both parts have to
  // match.
  EXPECT_FALSE(bridge::allow_navigation("http://example.test:8787/", 8787, true));
  EXPECT_FALSE(bridge::allow_navigation("http://127.0.0.1:9/", 8787, true));
  // While another program may hold [::1] at the port, host names may lead there: 127.0.0.1 only.
  EXPECT_TRUE(bridge::own_origin("http://127.0.0.1:8787/", 8787, false));
  EXPECT_TRUE(bridge::own_origin("lumivane://localhost/splash", 8787, false));
  EXPECT_FALSE(bridge::own_origin("http://localhost:8787/", 8787, false));
  EXPECT_FALSE(bridge::own_origin("http://lumivane.localhost:8787/x", 8787, false));
  EXPECT_TRUE(bridge::allow_navigation("http://127.0.0.1:8787/models", 8787, false));
  EXPECT_FALSE(bridge::allow_navigation("http://localhost:8787/models", 8787, false));
}

TEST(PageBridgeNames, AreTheOnesTheDashboardReads) {
  // The dashboard's copy of these names is a file, so a constant changed on one side only fails
  // here. The object is const, and reading a missing key from a const json object is not allowed,
  // so each key used below must be in the file.
  const nlohmann::json names = nlohmann::json::parse(read_text(LUMIVANE_SHELL_NAMES_FILE));
  EXPECT_EQ(names["bridgeEntryPoint"], platform::kBridgeEntryPoint);
  EXPECT_EQ(names["dragRegionAttribute"], platform::kDragRegionAttribute);
  EXPECT_EQ(names["webviewScheme"], config::kWebviewScheme);
  EXPECT_EQ(names["webviewHost"], config::kWebviewLoopbackHost);
  EXPECT_EQ(names["publicHostname"], config::kDefaultPublicHostname);
  EXPECT_EQ(names["localHostname"], config::kAppLocalHostname);
  // The page script defines that entry point.
  EXPECT_NE(platform::bridge_page_script().find("'__LUMIVANE_BRIDGE__'"), std::string::npos);
}

TEST(TrayPages, AreTheFiveExactPaths) {
  // The query is part of the path that is compared, so only the two provider queries listed here
  // pass.
  for (const char* p : {"/models", "/settings", "/providers", "/providers?p=ollama", "/providers?p=lmstudio"})
    EXPECT_TRUE(shell::tray::is_tray_page(p)) << p;
  // Near misses: a trailing slash, another case, an extra query and an extra parameter are each
  // refused, because the paths are compared whole.
  for (const char* p :
       {"", "/", "/models/", "/Models", "/settings?x=1", "/providers?p=OLLAMA", "/providers?p=ollama&x"})
    EXPECT_FALSE(shell::tray::is_tray_page(p)) << p;
}

TEST(Addresses, FollowTheSchemeAndItsDefaultPort) {
  struct Case {
    bool tls;
    std::uint16_t port;
    const char* api;
    const char* dashboard;
  };
  // A port is left out only when it is the default of the scheme in use: 80 disappears under http
  // but is written out under https, as the last row shows.
  const Case cases[] = {
      {false, 80, "http://127.0.0.1", "http://lumivane.localhost"},
      {false, 8787, "http://127.0.0.1:8787", "http://lumivane.localhost:8787"},
      {true, 443, "https://127.0.0.1", "https://lumivane.localhost"},
      {true, 80, "https://127.0.0.1:80", "https://lumivane.localhost:80"},
  };
  for (const Case& c : cases) {
    config::Settings s;
    s.tls_enabled = c.tls;
    EXPECT_EQ(shell::commands::api_base(s, c.port), c.api);
    EXPECT_EQ(shell::commands::dashboard_url(s, c.port), c.dashboard);
    // The command and the launcher must give the same address, or the browser would open a
    // different one than the dashboard reports.
    EXPECT_EQ(shell::commands::dashboard_url(s, c.port), shell::launch::browser_url(s, c.port));
  }
}

// The commands through the bridge's entry, from the main window showing the dashboard.
class Commands : public MainPageTest {
 protected:
  // Returns the error text. An unexpected success comes back as a marked string, so the comparison
  // fails and shows the reply instead of reading an error that is not there.
  std::string error(std::string command, nlohmann::json args = nlohmann::json::object(), std::string label = "main",
                    std::optional<std::string> url = std::nullopt) {
    bridge::Outcome out = call(std::move(command), std::move(args), std::move(label), std::move(url));
    return out ? "(succeeded: " + out->dump() + ")" : out.error();
  }
  // The counterpart of error(): returns the reply as JSON text, so a string keeps its quotes, and
  // marks an unexpected failure in the same way.
  std::string value(std::string command, nlohmann::json args = nlohmann::json::object()) {
    bridge::Outcome out = call(std::move(command), std::move(args));
    return out ? out->dump() : "(failed: " + out.error() + ")";
  }
};

TEST_F(Commands, AnswerTheQueriesOfTheDashboard) {
  EXPECT_EQ(value("get_api_base"), R"("http://127.0.0.1:8787")");
  EXPECT_EQ(value("dashboard_url"), R"("http://lumivane.localhost:8787")");
  EXPECT_EQ(value("get_api_port"), "8787");
  // No stage has been emitted in this test yet, so there is no progress to report; the same query
  // is repeated after the emit below.
  EXPECT_EQ(value("get_boot_stage"), "null");
  EXPECT_EQ(value("boot_complete"), "false");
  EXPECT_EQ(value("direct_distribution"), "true");
  EXPECT_EQ(value("plugin:app|version"), R"("0.1.61")");
  // Emitting also stores the stage in memory, and that is where the command reads it from.
  shell::boot::emit_boot_progress(*memory, *app, shell::boot::kStageReady);
  EXPECT_EQ(value("get_boot_stage"), R"({"stage":"ready","message":null})");
  // Set directly, to show that the command reads the flag anew on each call.
  memory->boot_complete.store(true);
  EXPECT_EQ(value("boot_complete"), "true");
  // The whole record, keys in declaration order.
  const std::string settings = value("get_app_settings");
  EXPECT_TRUE(settings.starts_with(R"({"setup_complete":false,"server_port":8787,)")) << settings;
  // Compared as text rather than as parsed JSON, so a changed key order fails as well.
  EXPECT_EQ(settings, config::settings_to_json(live()));
}

TEST_F(Commands, RefuseWhatThePermissionSetDoesNotGrant) {
  // An unknown command gets the same answer as one that exists but is not granted, because the
  // permission check comes before any lookup.
  EXPECT_EQ(error("nope"), "Command nope not allowed by ACL");
  EXPECT_EQ(error("get_api_base", {}, "x"), "Command get_api_base not allowed by ACL");
  EXPECT_EQ(error("plugin:window|maximize"), "Command plugin:window|maximize not allowed by ACL");
  // This one is granted and so passes the check; only then does the lookup find no handler, which
  // gives the other message.
  EXPECT_EQ(error("plugin:menu|append"), "Command plugin:menu|append not found");
  EXPECT_EQ(error("get_api_base", {}, "main", "https://example.test/"), "Command get_api_base not allowed by ACL");
  // The dashboard's own address, served by another program on another loopback port.
  EXPECT_EQ(error("get_api_base", {}, "main", page(8788)), "Command get_api_base not allowed by ACL");
  // The same window and page as usual still succeed, so the refusals above come from what each
  // call changed.
  EXPECT_EQ(value("get_api_port"), "8787");
}

TEST_F(Commands, ReadTheirArgumentsByTheSettingsReader) {
  // An empty object is read as a settings record and fails at its first required field. A missing
  // argument and one of the wrong type, as in the next two calls, have messages of their own.
  EXPECT_EQ(error("save_app_settings", {{"settings", nlohmann::json::object()}}),
            "invalid args `settings` for command `save_app_settings`: missing field `setup_complete`");
  EXPECT_EQ(error("save_app_settings"),
            "invalid args `settings` for command `save_app_settings`: command save_app_settings missing required key "
            "settings");
  EXPECT_EQ(error("save_app_settings", {{"settings", "x"}}),
            "invalid args `settings` for command `save_app_settings`: invalid type: string \"x\", expected struct "
            "Settings");
  // The integer 1 is accepted as a number for width, so the first complaint is about height; a
  // boolean is not converted.
  EXPECT_EQ(error("save_window_size", {{"width", 1}, {"height", true}, {"maximized", false}}),
            "invalid args `height` for command `save_window_size`: invalid type: boolean `true`, expected f64");
  EXPECT_EQ(error("tray_menu_open_page", {{"path", 5}}),
            "invalid args `path` for command `tray_menu_open_page`: invalid type: integer `5`, expected a string");
  EXPECT_FALSE(fs::exists(settings_file())) << "a refused call saves nothing";

  // Starts from a complete record, since a missing field is refused, and then changes only the
  // values whose handling is checked.
  nlohmann::json incoming = nlohmann::json::parse(config::settings_to_json(config::Settings{}));
  // An empty token is replaced on saving by a generated one of 36 characters, checked below by its
  // length only.
  incoming["api_token"] = "";
  incoming["ollama_url"] = "localhost:11434/";
  incoming["server_port"] = 9999;
  // An unknown key is dropped and not refused, so the reply must not contain it.
  incoming["unknown"] = 1;
  const std::string saved = value("save_app_settings", {{"settings", incoming}});
  const nlohmann::json reply = nlohmann::json::parse(saved);
  EXPECT_EQ(reply["ollama_url"], "http://localhost:11434");
  EXPECT_EQ(reply["api_token"].get<std::string>().size(), 36u);
  EXPECT_FALSE(reply.contains("unknown"));
  // The reply is the record as stored, with its corrections, so a page can use it without asking
  // again.
  EXPECT_EQ(saved, value("get_app_settings"));
  // The saved port becomes the configured one at once, while the bound port below stays what the
  // running server uses.
  EXPECT_EQ(state->configured_port.load(), 9999u);
  EXPECT_EQ(state->bound_port.load(), 8787u) << "the running server keeps its port";

  // A fractional width must survive the save unrounded, and the integer height is stored as a
  // number equal to 700.0.
  EXPECT_EQ(value("save_window_size", {{"width", 1023.5}, {"height", 700}, {"maximized", false}}), "null");
  const nlohmann::json file = nlohmann::json::parse(read_text(settings_file()));
  EXPECT_EQ(file["window_width"], 1023.5);
  EXPECT_EQ(file["window_height"], 700.0);
  EXPECT_EQ(file["window_maximized"], false);
  // Saving the window size rewrites the file, so the token from the earlier save must still be
  // there.
  EXPECT_EQ(file["api_token"], reply["api_token"]);
}

TEST_F(Commands, TrustingTheCertificateNeedsOne) {
  // The call passes the permission check; this text is the command's own answer when there is no
  // certificate.
  EXPECT_EQ(error("trust_local_certificate"), "Certificate not found");
}

// The platform's messages as pages send them, answered through the reply.
TEST_F(Commands, PageMessagesAreReadBeforeTheCheck) {
  struct Case {
    std::string message;
    bool ok;
    std::string text;
  };
  // Missing args count as an empty object, while an array is refused. Text that is not JSON gets
  // the same answer as a call without a command. The last message is one byte over the limit and
  // consists of spaces, so its answer shows that the size is checked before the text is parsed.
  const Case cases[] = {
      {R"({"cmd":"get_api_port","args":{},"url":"x"})", true, "8787"},
      {R"({"cmd":"get_api_port"})", true, "8787"},
      {R"({"args":{}})", false, "the call names no command"},
      {R"({"cmd":"get_api_port","args":[1]})", false, "the arguments of a call must be an object"},
      {"not json", false, "the call names no command"},
      {std::string(platform::kMaxPageMessage + 1, ' '), false, "the call is too large"},
  };
  for (const Case& c : cases) {
    // A fresh promise for each case, since a promise can be set only once; a second answer to the
    // same call would throw.
    std::promise<std::pair<bool, std::string>> answered;
    auto got = answered.get_future();
    // The window label and the page address come from this structure. The first message also
    // carries "url":"x", which has no effect on the origin check.
    platform::PageCall call{"main", page(), c.message};
    bridge::serve_page_call(app, state, memory, rt.executor(), std::move(call), [&answered](bool ok, std::string text) {
      answered.set_value({ok, std::move(text)});
    });
    // The reply may arrive after serve_page_call has returned, so it is awaited with a limit.
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    const auto [ok, text] = got.get();
    // Only the first 40 characters are printed, so the oversized message cannot flood a failure
    // report.
    EXPECT_EQ(ok, c.ok) << c.message.substr(0, 40);
    EXPECT_EQ(text, c.text) << c.message.substr(0, 40);
  }
}

TEST_F(Commands, TrayPagesOpenInTheMainWindowAndOthersAreRefused) {
  for (const char* path : {"/models/", "/Models", "/settings?x=1"})
    EXPECT_EQ(error("tray_menu_open_page", {{"path", path}}), std::string("unknown page: ") + path);
  // The refused paths must not have opened a window as a side effect.
  EXPECT_FALSE(app->has_window("main"));
  EXPECT_EQ(value("tray_menu_open_page", {{"path", "/providers?p=ollama"}}), "null");
  // The command answers before the window exists; the window work is queued and has to be run
  // before it can be looked at.
  app->run_pending();
  ASSERT_TRUE(app->window("main"));
  // Without the dashboard's files the development address stands in; either way the path and
  // query reach the window.
  EXPECT_NE(app->window("main")->url.find("/providers?p=ollama"), std::string::npos) << app->window("main")->url;
  EXPECT_EQ(value("tray_menu_open_settings"), "null");
  app->run_pending();
  // The label is the same as before, so the settings page is shown in the main window and not in a
  // new one.
  EXPECT_NE(app->window("main")->url.find("/settings"), std::string::npos);
}

TEST_F(Commands, WindowCommandsActOnTheCallingWindow) {
  platform::WindowConfig c;
  c.label = "main";
  c.url = page();
  c.width = 1200;
  c.height = 700;
  ASSERT_TRUE(app->create_window(c, {}));
  app->run_pending();
  // The numbers match the configuration above, so the command reports the window with the caller's
  // label.
  EXPECT_EQ(value("plugin:window|inner_size"), R"({"width":1200,"height":700})");
  EXPECT_EQ(value("plugin:window|is_maximized"), "false");
  // Stays a floating-point number in the reply, hence "1.0" and not "1".
  EXPECT_EQ(value("plugin:window|scale_factor"), "1.0");
  EXPECT_EQ(value("plugin:window|set_size", {{"width", 1100}, {"height", 650}}), "null");
  app->run_pending();
  EXPECT_EQ(app->window("main")->width, 1100);
  EXPECT_EQ(app->window("main")->height, 650);
  // Arguments missing or of the wrong type change nothing.
  const struct {
    nlohmann::json args;
    const char* error;
  } refused[] = {
      {nlohmann::json::object(), "invalid args `width` for command `plugin:window|set_size`: command "
                                 "plugin:window|set_size missing required key width"},
      {{{"width", 900}}, "invalid args `height` for command `plugin:window|set_size`: command "
                         "plugin:window|set_size missing required key height"},
      {{{"width", "900"}, {"height", 600}}, "invalid args `width` for command `plugin:window|set_size`: invalid "
                                            "type: string \"900\", expected f64"},
      {{{"width", 900}, {"height", nullptr}}, "invalid args `height` for command `plugin:window|set_size`: "
                                              "invalid type: null, expected f64"},
      {{{"width", 900}, {"height", true}}, "invalid args `height` for command `plugin:window|set_size`: invalid "
                                           "type: boolean `true`, expected f64"},
  };
  for (const auto& r : refused) EXPECT_EQ(error("plugin:window|set_size", r.args), r.error) << r.args.dump();
  // Runs whatever is queued before looking, so a resize wrongly requested by a refused call would
  // show; the size must still be 1100 by 650.
  app->run_pending();
  EXPECT_EQ(app->window("main")->width, 1100);
  EXPECT_EQ(app->window("main")->height, 650);
  EXPECT_EQ(error("plugin:event|listen", {{"event", 3}}),
            "invalid args `event` for command `plugin:event|listen`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(value("plugin:process|restart"), "null");
  // The app records the restart instead of ending the test process, and exactly one must have been
  // requested.
  EXPECT_EQ(app->calls("restart").size(), 1u);
}

TEST_F(Commands, RegisteredPlatformCommandsRunAfterTheCheck) {
  // Granted but not yet registered, so the answer is "not found" and not a refusal.
  EXPECT_EQ(error("plugin:updater|check"), "Command plugin:updater|check not found");
  bridge::register_platform_command(
      *memory, "plugin:updater|check",
      [](bridge::Context, nlohmann::json args) -> boost::asio::awaitable<bridge::Outcome> {
        // Returns one of its arguments, so the 7 below proves that the arguments reach the
        // handler; without x it would return 0.
        co_return bridge::Value(args.value("x", 0));
      });
  EXPECT_EQ(value("plugin:updater|check", {{"x", 7}}), "7");
  // Registering a handler does not widen the permissions: a window label outside the set is still
  // refused before the handler runs.
  EXPECT_EQ(error("plugin:updater|check", {}, "x"), "Command plugin:updater|check not allowed by ACL");
}

}  // namespace
}  // namespace lumivane::shell_testing
