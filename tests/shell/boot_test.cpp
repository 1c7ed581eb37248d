// The boot task's stages around a real server start, its failure path, and the provider
// discovery that may correct and save the provider addresses.
#include "shell/boot.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness/raw_http.hpp"
#include "shell_fixture.hpp"
#include "support/log.hpp"

namespace lumivane::shell_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Gives a loopback address on a port the tests rely on nobody answering, so a provider configured
// there stays unfound until discovery looks elsewhere.
std::string closed_url() { return "http://127.0.0.1:" + std::to_string(testing::closed_port()); }

// Compares the whole message and returns a copy of the first match, or nullopt. A message with a
// variable tail cannot be found this way, which is why the failed-save test scans for a prefix
// itself.
std::optional<support::CapturedLog> find_log(const support::LogCapture& logs, std::string_view message) {
  for (const auto& r : logs.records()) {
    if (r.message == message) return r;
  }
  return std::nullopt;
}

class Boot : public ShellTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, so nothing it sets up can replace the app chosen below.
    ShellTest::SetUp();
    // Like the binary without a display: no splash window, so the boot task finishes the boot.
    app = std::make_shared<platform::HeadlessApp>(platform::HeadlessOptions{"lumivane"});
    settings.server_port = 0;  // the system chooses
    // The two tests that expect discovery to correct an address turn this off again before
    // make_state.
    settings.setup_complete = true;
    settings.ollama_url = ollama.url();
    settings.lmstudio_url = closed_url();
    write_text(tmp.path() / "ui" / "index.html", "<!doctype html>");
  }

  // Takes the real server parts and changes only what a test must control: the page directory, and
  // the poller, which is left out when start_poller is null.
  shell::boot::ServerParts parts(bool with_poller) {
    shell::boot::ServerParts p =
        shell::boot::default_server_parts(rt.executor(), state, std::make_shared<shell::telemetry::Telemetry>("x"));
    if (!with_poller) p.start_poller = nullptr;
    p.static_dir = tmp.path() / "ui";
    return p;
  }

  // Collects the payloads in the order they were emitted. Any event other than boot-progress fails
  // the test here, but its payload is still kept, so the caller's comparison shows where it came.
  std::vector<std::string> stage_payloads() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) {
      EXPECT_EQ(e.name, "boot-progress");
      out.push_back(e.payload);
    }
    return out;
  }

  // Constructed with the fixture, before SetUp runs, so SetUp can already read its address.
  FakeOllama ollama{{}};
  config::Settings settings;
};

TEST_F(Boot, ANormalStartAnnouncesItsStagesServesAndFinishesTheBoot) {
  support::LogCapture logs;
  make_state(settings);
  run(shell::boot::boot_task(app, state, memory, parts(true)));

  // Compared as raw text, so the key order and the explicit null message are part of what the
  // pages may rely on.
  EXPECT_THAT(stage_payloads(),
              ElementsAre(R"({"stage":"starting","message":null})", R"({"stage":"binding","message":null})",
                          R"({"stage":"ready","message":null})"));
  // The last stage is also kept in memory, so a page that loads after the events were emitted can
  // still ask for it.
  EXPECT_EQ(shell::boot::last_boot_progress(*memory), (shell::boot::BootProgress{"ready", std::nullopt}));
  const auto calls = app->calls();
  // Guards the two indexed reads below; a shorter list ends the test instead of reading past the
  // end.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "emit");
  EXPECT_EQ(calls[1].op, "dock");
  EXPECT_EQ(calls[1].detail, "visible");

  const auto port = static_cast<std::uint16_t>(state->bound_port.load());
  ASSERT_NE(port, 0);
  // The settings ask for port 0, so the configured port must take over the number the system chose
  // and not stay 0.
  EXPECT_EQ(state->configured_port.load(), port);
  EXPECT_TRUE(tasks().server_task.has_value());
  EXPECT_TRUE(tasks().poller_task.has_value());
  // A request over a real socket shows that the server answers, which the stored port and task
  // alone would not prove.
  testing::RawConnection c("127.0.0.1", port);
  ASSERT_TRUE(c.send(testing::raw_request("GET", "/api/health", {{"Host", "127.0.0.1"}})));
  auto health = c.read_response();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"app":"lumivane","ok":true})");
  EXPECT_TRUE(logs.contains(support::LogLevel::Info,
                            "Lumivane server listening on http://lumivane.localhost:" + std::to_string(port)));

  // Without a splash window the boot task finished the boot: the main window on the bound port.
  EXPECT_TRUE(memory->boot_complete.load());
  // The window may appear only after boot_task has returned, so it is awaited rather than read at
  // once.
  ASSERT_TRUE(eventually([&] { return app->window("main").has_value(); }));
  EXPECT_EQ(app->window("main")->url, shell::launch::app_page_url(settings, port, "/"));

  // Discovery ran after "ready" and found the fake Ollama at the configured address.
  ASSERT_TRUE(eventually([&] { return find_log(logs, "provider discovery finished").has_value(); }));
  // Safe to dereference below, because the wait above ended only once this record existed.
  auto line = find_log(logs, "provider discovery finished");
  EXPECT_EQ(line->level, support::LogLevel::Info);
  EXPECT_EQ(line->field("ollama"), "true");
  // Only the field's presence is required here; its value is left open.
  EXPECT_TRUE(line->field("lmstudio"));
  EXPECT_FALSE(fs::exists(settings_file())) << "nothing changed, nothing saved";
}

TEST_F(Boot, TlsAddsItsStageBeforeBinding) {
  settings.tls_enabled = true;
  make_state(settings);
  run(shell::boot::boot_task(app, state, memory, parts(false)));
  std::vector<std::string> stages;
  // at() throws when a payload has no stage, so a malformed event cannot pass unnoticed.
  for (const auto& p : stage_payloads()) stages.push_back(nlohmann::json::parse(p).at("stage"));
  ASSERT_FALSE(stages.empty());
  // Compares at most the first three stages. The min keeps the end iterator inside the vector when
  // fewer were announced, so the matcher reports the short list.
  EXPECT_THAT(std::vector<std::string>(stages.begin(), stages.begin() + std::min<std::size_t>(3, stages.size())),
              ElementsAre("starting", "tls", "binding"));
  // The windows' pages trust the server's own certificate, for the names they use only.
  std::vector<std::string> trusted;
  for (const auto& call : app->calls()) {
    if (call.op == "trust") trusted.push_back(call.detail);
  }
  // One element means exactly one trust call, whose detail joins the loopback address and the
  // public host name with a comma.
  EXPECT_THAT(trusted, ElementsAre("127.0.0.1," + settings.public_hostname));
}

TEST_F(Boot, PlainHttpTrustsNoCertificate) {
  make_state(settings);
  run(shell::boot::boot_task(app, state, memory, parts(false)));
  for (const auto& call : app->calls()) EXPECT_NE(call.op, "trust");
}

TEST_F(Boot, AnInvalidPortVariableEndsTheBootWithAnErrorStage) {
  // Must be set before boot_task runs. It takes precedence over the port in the settings, which
  // would otherwise let the system choose and the boot succeed.
  ScopedEnv port("LUMIVANE_SERVER_PORT", "abc");
  support::LogCapture logs;
  make_state(settings);
  ::testing::internal::CaptureStderr();
  // Only this call runs while stderr is captured, so the exact comparison below covers what the
  // boot itself prints and nothing else.
  run(shell::boot::boot_task(app, state, memory, parts(false)));
  const std::string err = ::testing::internal::GetCapturedStderr();

  // One text is expected in several forms: plain with a newline on stderr, with escaped quotes in
  // the event's JSON, plain again in the stored progress, and with &quot; in the window's page.
  const std::string message = R"(LUMIVANE_SERVER_PORT="abc" is not a valid u16 port number)";
  EXPECT_EQ(err, message + "\n");
  EXPECT_THAT(
      stage_payloads(),
      ElementsAre(R"({"stage":"starting","message":null})", R"({"stage":"binding","message":null})",
                  R"({"stage":"error","message":"LUMIVANE_SERVER_PORT=\"abc\" is not a valid u16 port number"})"));
  EXPECT_EQ(shell::boot::last_boot_progress(*memory), (shell::boot::BootProgress{"error", message}));
  EXPECT_FALSE(tasks().server_task.has_value());
  EXPECT_EQ(state->bound_port.load(), 0u) << "no port was bound";
  // Without a splash the boot task finishes the boot itself: the main window shows the failure
  // in a local page, never whatever else answers on a port.
  EXPECT_TRUE(memory->boot_complete.load());
  auto main = app->window("main");
  // The window and then its optional html are asserted in turn, because the next check
  // dereferences both.
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->config.html);
  EXPECT_THAT(*main->config.html, ::testing::HasSubstr("LUMIVANE_SERVER_PORT=&quot;abc&quot; is not a valid u16"));

  // Something that must not happen cannot be waited for, so discovery gets 300 ms in which a
  // request to the fake or a log line would show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ollama.peer.requests().empty()) << "no discovery";
  EXPECT_FALSE(find_log(logs, "provider discovery finished"));
}

// Saves of settings.json seen in the settings directory (each save renames a whole file in).
class SettingsWrites {
 public:
  // Counting starts at construction and the directory must exist by then, so the tests create it
  // first and run discovery afterwards.
  explicit SettingsWrites(const fs::path& dir) {
    // Non-blocking, so that count() can empty the queue and stop instead of waiting for a next
    // event.
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~SettingsWrites() { ::close(fd_); }

  // Drains the queued events into count_ and returns the running total, so a second call without
  // new saves gives the same number.
  int count() {
    // The bytes are read in place as inotify_event records, so the buffer needs that type's
    // alignment.
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      // An empty queue makes read return -1 with EAGAIN; that is the normal way out of this loop.
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // A len of 0 means no name follows the record. The exact name leaves out temporary files
        // written beside settings.json.
        if (e->len && std::string_view(e->name) == "settings.json") ++count_;
        // Records vary in length: the header is followed by len bytes, which include the padding.
        // For "settings.json", 13 characters and a NUL are padded to 16, so with the 16-byte
        // header the step is 32.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

using Discovery = Boot;

TEST_F(Discovery, AChangedUrlIsSavedOnce) {
  // The variable leads to the fake server while the configured address is closed, so only a
  // corrected address can reach the provider.
  ScopedEnv host("OLLAMA_HOST", ollama.url());
  settings.setup_complete = false;
  settings.ollama_url = closed_url();
  // LM Studio is not found in this test, so its configured address must come through the save
  // untouched.
  const std::string lmstudio_before = settings.lmstudio_url;
  make_state(settings);
  // An empty string means success. The directory has to exist before the watch is placed on it.
  ASSERT_EQ(config::create_private_dirs(settings_file().parent_path()), "");
  SettingsWrites writes(settings_file().parent_path());
  support::LogCapture logs;

  // Run directly rather than through boot_task, so discovery has finished when this returns and
  // the checks below need no waiting.
  run(shell::boot::provider_discovery_task(settings.ollama_url, settings.lmstudio_url, state));

  EXPECT_EQ(writes.count(), 1);
  const config::Settings saved = config::settings_from_text(read_text(settings_file()));
  EXPECT_EQ(saved.ollama_url, ollama.url());
  EXPECT_EQ(saved.lmstudio_url, lmstudio_before);
  // The settings in memory and the file must agree, not just the one address.
  EXPECT_EQ(live(), saved);
  auto line = find_log(logs, "provider discovery finished");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->field("ollama"), "true");
}

TEST_F(Discovery, NoChangeWritesNothing) {
  // Without a value, so a variable set on the machine running the tests cannot lead discovery to
  // another server.
  ScopedEnv host("OLLAMA_HOST", std::nullopt);
  make_state(settings);
  ASSERT_EQ(config::create_private_dirs(settings_file().parent_path()), "");
  SettingsWrites writes(settings_file().parent_path());
  support::LogCapture logs;

  run(shell::boot::provider_discovery_task(settings.ollama_url, settings.lmstudio_url, state));

  EXPECT_EQ(writes.count(), 0);
  EXPECT_FALSE(fs::exists(settings_file()));
  // Shows that the provider was really asked, so the zero writes above mean "nothing to change"
  // and not "nothing was tried".
  EXPECT_GE(ollama.peer.count("/api/version"), 1u);
  auto line = find_log(logs, "provider discovery finished");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->field("ollama"), "true");
}

TEST_F(Discovery, AFailedSaveIsLoggedAndTheFoundUrlStaysLive) {
  ScopedEnv host("OLLAMA_HOST", ollama.url());
  settings.setup_complete = false;
  settings.ollama_url = closed_url();
  make_state(settings);
  // A plain file in the directory's place makes the save fail for every user, even one whom file
  // permissions would not stop.
  write_text(tmp.path() / "lumivane", "a file where the directory should be");
  support::LogCapture logs;

  run(shell::boot::provider_discovery_task(settings.ollama_url, settings.lmstudio_url, state));

  bool warned = false;
  for (const auto& r : logs.records()) {
    // Matched by prefix, because the reason that follows depends on the system.
    if (r.level == support::LogLevel::Warn && r.message.starts_with("saving the discovered provider URLs failed: "))
      warned = true;
  }
  EXPECT_TRUE(warned);
  // The corrected address serves this run even though it could not be saved.
  EXPECT_EQ(live().ollama_url, ollama.url());
  EXPECT_TRUE(find_log(logs, "provider discovery finished"));
}

}  // namespace
}  // namespace lumivane::shell_testing
