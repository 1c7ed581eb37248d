// The management routers' tables and read-only handlers, and refresh_now.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "api/models_routes.hpp"
#include "api/routes.hpp"
#include "harness/on_runtime.hpp"
#include "harness/server_fixture.hpp"
#include "json/reader.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::api::testing {
namespace {

using lumivane::testing::on_runtime;
using web::Request;
using web::Response;

// Calls the routers' handlers in process, without sockets: a request is built by hand, block_on
// runs the handler's coroutine to its end, and the response is checked. The fixture gives each
// test a started runtime and an AppState with default settings. Status changes and snapshot reads
// are handed to on_runtime instead of being made directly by the test. The refresh tests pass
// coroutines of their own to refresh_now, so that they control the report or the failure.
class RoutesTest : public ::testing::Test {
 protected:
  // The runtime must be started before call can block on a handler. A fresh state keeps activities
  // begun in one test out of the next.
  void SetUp() override {
    rt.start();
    state = state::AppState::create(config::Settings{});
  }
  // Runs before the members are destroyed, so the runtime stops while state and tmp still exist.
  void TearDown() override { rt.stop(); }

  Response call(const web::Handler& h, std::string method, std::string target) {
    Request req = Request::make(std::move(method), std::move(target));
    return rt.block_on(h(std::move(req)));
  }

  // The interpreter line and the executable mode are both needed for the file to be started as a
  // program of its own.
  void write_script(const fs::path& p, const std::string& body) {
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
  }

  runtime::Runtime rt;
  TempDir tmp;
  state::SharedState state;
};

// The path lists are compared whole, so adding, removing or moving a route fails here.
TEST_F(RoutesTest, RouteTablesInTheirOrder) {
  EXPECT_EQ(routes::router(state).paths(),
            (std::vector<std::string>{"/api/health", "/api/status", "/api/boot/providers", "/api/system/info",
                                      "/api/settings", "/api/providers/discover", "/api/providers/test",
                                      "/api/providers/test-custom", "/api/models/load", "/api/models/unload",
                                      "/api/models/force-stop", "/api/models/unload-all", "/api/setup/complete",
                                      "/api/network"}));
  EXPECT_EQ(models_routes::router(state).paths(),
            (std::vector<std::string>{"/api/models/installed", "/api/models/search", "/api/models/details",
                                      "/api/models/delete", "/api/models/pull", "/api/models/pull/{id}",
                                      "/api/models/capabilities"}));
  Response r = call(models_routes::router(state).into_handler(), "GET", "/api/models/details");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to deserialize query string: missing field `source`");
  web::Handler h = routes::router(state).into_handler();
  // A known path with a method it does not serve gives 405, and Allow lists HEAD next to GET.
  r = call(h, "DELETE", "/api/settings");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.get("Allow"), "GET, HEAD, PUT");
}

TEST_F(RoutesTest, StatusMergesActivitiesInstalledDoesNot) {
  state::ModelRecord m;
  m.id = "ollama:llama3";
  m.name = "llama3";
  m.provider = "ollama";
  runtime::BroadcastReceiver rx = state->status.subscribe();
  on_runtime(rt, [&] {
    state::StatusSnapshot report;
    report.models = {m};
    report.updated_at = "2025-01-01T10:00:00+00:00";
    // Stamp::Keep leaves the report's own updated_at in place, which lets the test compare with a
    // fixed time.
    state->status.replace_provider_snapshot(report, state::Stamp::Keep);
    state->status.begin_load(state::LoadActivity{"ollama", "llama3", "2025-01-01T10:00:00+00:00", 42});
  });
  web::Handler h = routes::router(state).into_handler();
  Response first = call(h, "GET", "/api/status");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json");
  auto status = nlohmann::json::parse(first.body_view());
  EXPECT_EQ(status["models"][0]["loading"], true);
  EXPECT_EQ(status["updated_at"], "2025-01-01T10:00:00+00:00");
  // The activity shows in the served view only; the stored provider report keeps loading at false.
  EXPECT_EQ(on_runtime(rt, [&] { return state->status.provider_snapshot().models[0].loading; }), false);

  // The written view is sent as it is, the same text to every request until something changes.
  Response second = call(h, "GET", "/api/status");
  // Without this check, two responses that both lack a shared body would also compare equal below.
  ASSERT_TRUE(first.shared_body);
  EXPECT_EQ(first.shared_body, second.shared_body);
  // The receiver was taken before the report was stored, so that message is waiting here.
  // begin_load added none.
  ASSERT_TRUE(rx.try_recv().is_message());   // the report
  EXPECT_FALSE(rx.try_recv().is_message());  // a status request publishes nothing
  // begin_load took provider and name apart, while end_load takes the joined id.
  on_runtime(rt, [&] { state->status.end_load("ollama:llama3"); });
  Response third = call(h, "GET", "/api/status");
  EXPECT_NE(third.shared_body, first.shared_body);
  EXPECT_EQ(nlohmann::json::parse(third.body_view())["models"][0]["loading"], false);

  Response installed = call(models_routes::router(state).into_handler(), "GET", "/api/models/installed");
  EXPECT_EQ(installed.status, 200);
  EXPECT_EQ(installed.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(installed.body, json::to_json(std::vector<state::ModelRecord>{m}));
}

TEST_F(RoutesTest, ProviderScan) {
  web::Handler h = routes::router(state).into_handler();
  EXPECT_EQ(call(h, "GET", "/api/boot/providers").body, R"({"total":0,"done":0,"pending":[],"finished":false})");
  on_runtime(rt, [&] {
    // The values are total, done, pending and finished in that order: one of two providers is
    // done, so one name is still pending.
    state->status.scan() = state::ProviderScan{2, 1, {"LM Studio"}, false};
  });
  EXPECT_EQ(call(h, "GET", "/api/boot/providers").body,
            R"({"total":2,"done":1,"pending":["LM Studio"],"finished":false})");
}

TEST_F(RoutesTest, SystemInfoProbe) {
  struct Case {
    std::string script;
    std::string body;
  };
  // Octal 377 is the byte 0xFF, which is not valid UTF-8 and comes out as the replacement
  // character EF BF BD. A non-zero exit discards a name already printed, and output of whitespace
  // alone counts as no name.
  const Case cases[] = {
      {"printf '  Apple M2 Pro \\n'", R"({"gpu_name":"Apple M2 Pro","vram_bytes":null})"},
      {"printf 'Bad \\377 byte'", "{\"gpu_name\":\"Bad \xEF\xBF\xBD byte\",\"vram_bytes\":null}"},
      {"printf 'name'; exit 1", R"({"gpu_name":null,"vram_bytes":null})"},
      {"printf ' \\n\\t'", R"({"gpu_name":null,"vram_bytes":null})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path script = tmp.path() / ("probe" + std::to_string(n++));
    write_script(script, c.script + "\n");
    routes::RouterOptions options;
    options.gpu_probe = routes::GpuProbeCommand{script.string(), {"-n", "machdep.cpu.brand_string"}};
    Response r = call(routes::router(state, options).into_handler(), "GET", "/api/system/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body) << c.script;
  }
  // The program's arguments are the two of the probe.
  fs::path echo_args = tmp.path() / "args";
  // The shell's printf repeats its format for each argument, so every argument ends in a bar and
  // an extra or split one would show.
  write_script(echo_args, "printf '%s|' \"$@\"\n");
  EXPECT_EQ(routes::probe_gpu({echo_args.string(), {"-n", "machdep.cpu.brand_string"}}).name,
            "-n|machdep.cpu.brand_string|");
  // A program that does not exist, and the real default on a machine without the macOS key.
  EXPECT_FALSE(routes::probe_gpu({(tmp.path() / "missing").string(), {}}).name);
  Response r = call(routes::router(state).into_handler(), "GET", "/api/system/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"gpu_name":null,"vram_bytes":null})");
}

// Plays the provider refresh. It writes the previous report's time and the settings' URL into
// ollama.error, so the test can see what refresh_now passed in.
boost::asio::awaitable<state::StatusSnapshot> fresh_snapshot(config::Settings settings,
                                                             std::optional<state::StatusSnapshot> previous) {
  state::StatusSnapshot s;
  state::ModelRecord m;
  m.id = "ollama:qwen";
  m.name = "qwen";
  m.provider = "ollama";
  s.models = {m};
  s.updated_at = "2025-02-02T00:00:00+00:00";
  s.ollama.error =
      "saw previous " + (previous ? previous->updated_at : std::string("none")) + " and " + settings.ollama_url;
  co_return s;
}

// The co_return is not reached, but it makes this function a coroutine. Without it the exception
// would be thrown by the call itself, not when the result is awaited.
boost::asio::awaitable<state::StatusSnapshot> failing_refresh(config::Settings, std::optional<state::StatusSnapshot>) {
  throw std::runtime_error("provider refresh failed");
  co_return state::StatusSnapshot{};
}

boost::asio::awaitable<std::string> refresh_and_receive(state::SharedState state) {
  // Subscribing before the refresh ensures that its message is waiting when recv runs.
  runtime::BroadcastReceiver rx = state->status.subscribe();
  co_await routes::refresh_now(state, fresh_snapshot);
  runtime::BroadcastResult got = co_await rx.recv();
  co_return got.is_message() ? *got.text : "<no message>";
}

TEST_F(RoutesTest, RefreshNowStoresAndBroadcastsTheMergedSnapshot) {
  on_runtime(rt, [&] {
    state::StatusSnapshot report;
    report.updated_at = "2025-01-01T00:00:00+00:00";
    state->status.replace_provider_snapshot(report, state::Stamp::Keep);
    // qwen is not in the old report. The activity has to outlast the replacement and attach to the
    // model that the new report brings.
    state->status.begin_load(state::LoadActivity{"ollama", "qwen", "2025-01-01T00:00:00+00:00", 10});
  });
  std::string text = rt.block_on(refresh_and_receive(state));
  const state::StatusSnapshot view = on_runtime(rt, [&] { return state->status.view(); });
  // The broadcast text is the merged view, in which qwen is loading, and not the stored report.
  EXPECT_EQ(text, json::to_json(view));
  EXPECT_EQ(view.updated_at, "2025-02-02T00:00:00+00:00");
  EXPECT_EQ(view.ollama.error, "saw previous 2025-01-01T00:00:00+00:00 and http://127.0.0.1:11434");
  ASSERT_EQ(view.models.size(), 1u);
  EXPECT_TRUE(view.models[0].loading);
  // The report is stored as the providers gave it.
  const state::StatusSnapshot stored = on_runtime(rt, [&] { return state->status.provider_snapshot(); });
  EXPECT_FALSE(stored.models[0].loading);
  EXPECT_EQ(stored.updated_at, "2025-02-02T00:00:00+00:00");
  // Nobody listening: no failure.
  rt.block_on(routes::refresh_now(state, fresh_snapshot));

  // A refresh that throws stores and sends nothing.
  const state::StatusSnapshot before = on_runtime(rt, [&] { return state->status.provider_snapshot(); });
  runtime::BroadcastReceiver rx = state->status.subscribe();
  // The exception must end inside refresh_now; if it came out of block_on, the test would fail
  // here.
  rt.block_on(routes::refresh_now(state, failing_refresh));
  EXPECT_FALSE(rx.try_recv().is_message());
  EXPECT_EQ(on_runtime(rt, [&] { return state->status.provider_snapshot(); }), before);
}

}  // namespace
}  // namespace lumivane::api::testing
