// The model actions of the management API against fake providers: load with its watcher and
// activity, unload, force-stop and unload-all, and what each of them publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/models_routes.hpp"
#include "api/poller.hpp"
#include "api/routes.hpp"
#include "api/ws.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "harness/server_fixture.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::api::testing {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::FakePeer;
using lumivane::testing::on_runtime;
using lumivane::testing::RecordedRequest;
using lumivane::testing::Reply;

// Holds fake answers back until opened (20 s at the most, so that nothing can hang).
class Gate {
 public:
  // The gate stays open once opened: later waits return at once, and a second open() changes
  // nothing.
  void open() {
    std::lock_guard lk(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns in the same way whether the gate was opened or the time ran out, so a held handler
  // goes on to its answer in both cases.
  void wait() {
    std::unique_lock lk(mutex_);
    cv_.wait_for(lk, 20s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls the condition on the calling thread every 2 ms, testing it before the deadline, so it runs
// at least once. It may run many times: conditions that drain published() must collect the texts
// outside themselves, or a text seen in one round would be lost.
template <class F>
bool eventually(F cond, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Builds the list shape that the fakes answer for /api/tags and /api/ps: {"llama3"} becomes
// {"models":[{"name":"llama3"}]}. Starting from json::array() keeps an empty list as [] instead of
// null.
std::string names_json(const std::vector<std::string>& names) {
  nlohmann::json models = nlohmann::json::array();
  for (const auto& n : names) models.push_back({{"name", n}});
  return nlohmann::json{{"models", models}}.dump();
}

// The id is put together before the two strings are moved from. record("ollama", "llama3") has the
// id "ollama:llama3", the key by which model_in finds it.
state::ModelRecord record(std::string provider, std::string name) {
  state::ModelRecord m;
  m.id = provider + ":" + name;
  m.provider = std::move(provider);
  m.name = std::move(name);
  return m;
}

// The record of `id` in a published snapshot (null when it has none).
const nlohmann::json* model_in(const nlohmann::json& snapshot, std::string_view id) {
  // The pointer returned points into the snapshot, so the caller must keep the snapshot alive
  // while using it.
  for (const auto& m : snapshot["models"])
    if (m["id"] == id) return &m;
  return nullptr;
}

// A task that stays asleep until it is aborted, as the tests never move the clock this far. It
// counts as one of the clock's sleepers meanwhile.
boost::asio::awaitable<void> park(runtime::Clock& clock) { co_await clock.sleep(24h); }

// Requests go straight into the router's handler on the runtime, with no server socket between,
// while the providers are fakes reached by their URLs. The load watcher sleeps on the manual
// clock, so its passes happen when a test advances the time. Tests adjust the settings first, then
// call make_state, then post.
class ModelActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.ollama_url = ollama.url();
    settings.lmstudio_url = lmstudio.url();
    // Off unless a test turns it on, so that a refresh asks just the fake Ollama, which has the
    // answers scripted below.
    settings.lmstudio_enabled = false;
    ollama.on("GET", "/api/tags").json(200, names_json({"llama3"}));
    ollama.on("GET", "/api/ps").json(200, names_json({}));
    rt.start();
  }

  void TearDown() override {
    // Lets handlers that still wait go on now instead of sitting out their 20 s. This covers tests
    // that stopped early at a failed assertion.
    gate.open();
    rt.stop();
  }

  // The state for this test's settings, its providers' report listing `models`, and a
  // subscription to what gets published from now on.
  void make_state(std::vector<state::ModelRecord> models = {record("ollama", "llama3"), record("lmstudio", "qwen")}) {
    // The order matters: the state is created from the settings, then filled on the runtime, and
    // the subscription comes last, so the seeding itself does not show up in published().
    state = state::AppState::create(settings);
    on_runtime(rt, [&] {
      state::StatusSnapshot report;
      report.models = std::move(models);
      report.updated_at = "2025-01-01T00:00:00+00:00";
      // Keep leaves the fixed updated_at in place. The unload-all test relies on it to show that
      // no refresh has replaced the report.
      state->status.replace_provider_snapshot(std::move(report), state::Stamp::Keep);
    });
    rx = state->status.subscribe();
    routes::RouterOptions options;
    // Without the manual clock the watcher would run in real time and the number of passes could
    // not be counted.
    options.clock = &clock;
    handler = routes::router(state, options).into_handler();
  }

  web::Request post_request(std::string path, std::string body) {
    web::Request req =
        web::Request::make("POST", std::move(path), {{"Content-Type", "application/json"}}, std::move(body));
    return req;
  }
  // Blocks the test until the answer is there. A load held back by a gate needs spawn_post
  // instead, since the test must go on in order to open the gate.
  web::Response post(std::string path, std::string body = {}) {
    return rt.block_on(handler(post_request(std::move(path), std::move(body))));
  }
  runtime::ValueTaskHandle<web::Response> spawn_post(std::string path, std::string body) {
    return runtime::spawn(rt.executor(), handler(post_request(std::move(path), std::move(body))));
  }

  // The texts published since the last call.
  std::vector<nlohmann::json> published() {
    // Drains the subscription without waiting and stops at the first result that is not a message.
    // Calling it and dropping the result discards what came before, which the tests use to start a
    // new phase with an empty list.
    std::vector<nlohmann::json> out;
    for (;;) {
      runtime::BroadcastResult r = rx.try_recv();
      if (!r.is_message()) return out;
      out.push_back(nlohmann::json::parse(*r.text));
    }
  }

  // Runs `n` more watcher passes (each one publishes).
  void watcher_passes(int n) {
    // Waiting for the watcher to sleep again after each step keeps the passes apart; two advances
    // in a row could be taken up by a single pass. A failed ASSERT here leaves this helper only,
    // and the test carries on.
    for (int i = 0; i < n; ++i) {
      clock.advance(routes::kLoadWatchPeriod);
      ASSERT_TRUE(clock.wait_for_sleepers(1));
    }
  }

  std::size_t load_count() {
    // Read on the runtime, where the tasks that change the status run, and not from the test's
    // thread.
    return on_runtime(rt, [&] { return state->status.loads_in_flight(); });
  }

  Gate gate;                   // outlives the fakes' threads
  std::atomic<int> held{0};    // answers held back by the gate so far
  runtime::ManualClock clock;  // outlives every task of the runtime
  runtime::Runtime rt;
  FakePeer ollama;
  FakePeer lmstudio;
  // Plays the custom providers. It is in use once a test puts its URL into
  // settings.custom_providers.
  FakePeer box;
  config::Settings settings;
  state::SharedState state;
  runtime::BroadcastReceiver rx;
  web::Handler handler;
};

TEST_F(ModelActionsTest, OllamaLoadClimbsByOneAndAHalfPerPassUpTo95ThenRefreshes) {
  ollama.on("POST", "/api/generate").handle([this](const RecordedRequest&) {
    ++held;
    gate.wait();
    return Reply::json(200, R"({"done":true})");
  });
  make_state();
  auto load = spawn_post("/api/models/load", R"({"provider":"ollama","model":"llama3"})");
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the watcher's first pass is over
  // 65 further passes give 67 texts in all: the route's at 0, the first pass at 1.5, then these.
  // Text 63 shows 94.5, and text 64 would show 96 but is held at 95, as are the last two.
  watcher_passes(65);
  ASSERT_TRUE(eventually([&] { return held > 0; }));

  auto texts = published();
  ASSERT_EQ(texts.size(), 67u);  // the route's publication, then one per watcher pass
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const nlohmann::json* m = model_in(texts[i], "ollama:llama3");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["loading"], true);
    EXPECT_EQ(texts[i]["activity"]["any_loading"], true);
    EXPECT_DOUBLE_EQ((*m)["load_percent"].get<double>(), std::min(1.5 * static_cast<double>(i), 95.0)) << i;
  }
  EXPECT_EQ(load_count(), 1u);

  // Scripted before the gate opens: the refresh after the load asks /api/ps at once and must
  // already find the model there.
  ollama.on("GET", "/api/ps").json(200, names_json({"llama3"}));
  gate.open();
  web::Response res = rt.block_on(load.result());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true,"provider":"ollama"})");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(load_count(), 0u);
  EXPECT_EQ(clock.sleepers(), 0u);  // the watcher is gone

  // The answer comes after a fresh refresh: the model is loaded and no longer loading.
  texts = published();
  // The end of the load and the refreshed report arrive as one text. Two texts would let a
  // dashboard see the model as neither loading nor loaded in between.
  ASSERT_EQ(texts.size(), 1u);
  const nlohmann::json* m = model_in(texts[0], "ollama:llama3");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["loading"], false);
  EXPECT_EQ((*m)["loaded"], true);
  EXPECT_EQ(texts[0]["activity"]["any_loading"], false);

  // The load request carried the settings' defaults.
  auto sent = nlohmann::json::parse(ollama.last("/api/generate")->body);
  EXPECT_EQ(sent["model"], "llama3");
  // The request named no keep-alive and no context length, so both values come from the settings.
  EXPECT_EQ(sent["keep_alive"], settings.model_defaults.keep_alive_seconds);
  EXPECT_EQ(sent["options"]["num_ctx"], settings.model_defaults.context_length);
}

TEST_F(ModelActionsTest, LmStudioLoadTakesItsOwnPercentWhenHigher) {
  settings.ollama_enabled = false;
  settings.lmstudio_enabled = true;
  // One answer for each watcher pass, in order. Together they cover the fraction, the percentage,
  // the several names of the progress field, a nested instance, a state in capitals and a failed
  // request.
  const std::vector<Reply> progress = {
      Reply::json(200, R"({"models":[{"key":"qwen","state":"loading","progress":0.4}]})"),
      Reply::json(200, R"({"models":[{"key":"qwen","state":"loading","progress":0.3}]})"),  // lower: ignored
      Reply::json(200, R"({"models":[{"key":"qwen","state":"loaded"}]})"),                  // none: +1.5
      Reply::text(500, "busy"),                                                             // none: +1.5
      Reply::json(200, R"({"models":[{"id":"qwen","state":"idle","loaded_instances":[)"
                       R"({"id":"qwen:2","state":"loading","load_progress":0.9}]}]})"),
      Reply::json(200, R"({"models":[{"key":"other","state":"loading","progress":0.99},)"
                       R"({"key":"qwen","state":"LOADING","loading_progress":150}]})"),  // not clamped
  };
  // The leading 0 is the route's own text. Then 0.4 gives 40, the lower 0.3 leaves it at 40, the
  // two answers without progress add 1.5 each for 41.5 and 43, 0.9 gives 90, and 150 is above 1
  // and therefore taken as a percentage already.
  const std::vector<double> expected = {0, 40, 40, 41.5, 43, 90, 150};
  auto calls = std::make_shared<std::atomic<std::size_t>>(0);
  // Answers by the number of the request, so it relies on each pass asking for the listing once.
  // The list is captured by value and the counter by shared pointer, because the fake belongs to
  // the fixture and outlives the locals of the test.
  lmstudio.on("GET", "/api/v1/models").handle([progress, calls](const RecordedRequest&) {
    const std::size_t k = calls->fetch_add(1);
    return k < progress.size() ? progress[k] : Reply::json(200, R"({"models":[]})");
  });
  lmstudio.on("POST", "/api/v1/models/load").handle([this](const RecordedRequest&) {
    gate.wait();
    return Reply::json(200, R"({ "type": "llm", "instance_id": "qwen", "status": "loaded" })");
  });
  make_state();
  auto load = spawn_post("/api/models/load", R"({"provider":"lmstudio","model":"qwen","context_length":8192})");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The first pass has already used the first answer, hence one pass fewer than there are answers.
  watcher_passes(static_cast<int>(progress.size()) - 1);

  auto texts = published();
  ASSERT_EQ(texts.size(), expected.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const nlohmann::json* m = model_in(texts[i], "lmstudio:qwen");
    ASSERT_TRUE(m);
    EXPECT_NEAR((*m)["load_percent"].get<double>(), expected[i], 1e-3) << i;
  }

  gate.open();
  web::Response res = rt.block_on(load.result());
  EXPECT_EQ(res.status, 200);
  // The provider's object comes back with its keys sorted and its spaces gone: it has been parsed
  // and written anew, not passed on byte for byte.
  EXPECT_EQ(res.body, R"({"instance_id":"qwen","status":"loaded","type":"llm"})");
  EXPECT_EQ(nlohmann::json::parse(lmstudio.last("/api/v1/models/load")->body)["context_length"], 8192);
}

TEST_F(ModelActionsTest, RefusedLoadsLeaveNoActivityBehind) {
  settings.ollama_enabled = false;
  config::CustomProvider off{"box", "Box", box.url(), std::nullopt, false, config::CustomApiType::Ollama};
  config::CustomProvider bridge{"oa", "OpenAI box", box.url(), std::nullopt, true, config::CustomApiType::Openai};
  // Both custom providers point to the same fake, so its empty request list at the end speaks for
  // the two of them.
  settings.custom_providers = {off, bridge};
  make_state();
  struct Case {
    std::string body;
    std::string message;
  };
  // Provider names are matched with their case, so "OLLAMA" is unknown even though "ollama" would
  // be merely disabled. A disabled custom provider is reported as unknown too.
  const Case cases[] = {
      {R"({"provider":"ollama","model":"llama3"})", "Ollama is disabled"},
      {R"({"provider":"lmstudio","model":"qwen"})", "LM Studio is disabled"},
      {R"({"provider":"OLLAMA","model":"llama3"})", "Unknown provider: OLLAMA"},
      {R"({"provider":"box","model":"m"})", "Unknown provider: box"},
      {R"({"provider":"oa","model":"m"})", "Load not supported for OpenAI-compatible custom providers (bridge only)"},
  };
  for (const auto& k : cases) {
    web::Response res = post("/api/models/load", k.body);
    EXPECT_EQ(res.status, 502) << k.body;
    EXPECT_EQ(res.body, k.message);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(load_count(), 0u);
    auto texts = published();
    // At least two and not exactly two: besides the texts for the start and the end, a watcher
    // pass may publish one of its own before the refusal arrives.
    ASSERT_GE(texts.size(), 2u) << k.body;
    EXPECT_EQ(texts.front()["activity"]["any_loading"], true);
    EXPECT_EQ(texts.back()["activity"]["any_loading"], false);
  }
  EXPECT_TRUE(box.requests().empty());     // the bridge-only provider is never asked to load
  EXPECT_TRUE(ollama.requests().empty());  // a failed load refreshes nothing
  EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
}

TEST_F(ModelActionsTest, AbortedLoadRequestStillRemovesItsActivityAndWatcher) {
  ollama.on("POST", "/api/generate").handle([this](const RecordedRequest&) {
    ++held;
    gate.wait();
    return Reply::json(200, "{}");
  });
  make_state();
  auto load = spawn_post("/api/models/load", R"({"provider":"ollama","model":"llama3"})");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(eventually([&] { return held > 0; }));
  // Drops the texts of the load's start, so that what is collected below was published after the
  // abort.
  published();

  load.abort();
  EXPECT_TRUE(rt.block_on(load.join()).aborted());
  // The cleanup is polled for rather than expected at once, as it runs on the runtime while the
  // test goes on.
  EXPECT_TRUE(eventually([&] { return load_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
  std::vector<nlohmann::json> texts;
  // Each poll empties the subscription, so the texts are gathered in a list outside the condition.
  ASSERT_TRUE(eventually([&] {
    auto more = published();
    texts.insert(texts.end(), more.begin(), more.end());
    return !texts.empty();
  }));
  EXPECT_EQ((*model_in(texts.back(), "ollama:llama3"))["loading"], false);
}

TEST_F(ModelActionsTest, ForceStopDuringALoadClearsTheLiveViewAndTheLoadStillAnswers) {
  ollama.on("POST", "/api/generate").handle([this](const RecordedRequest&) {
    ++held;
    gate.wait();
    return Reply::json(200, "{}");
  });
  make_state();
  auto load = spawn_post("/api/models/load", R"({"provider":"ollama","model":"llama3"})");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  watcher_passes(2);
  published();

  web::Response res = post("/api/models/force-stop", R"({"provider":"ollama","model":"llama3"})");
  EXPECT_EQ(res.status, 200);
  // The number counts aborted inference requests. The load that was cut off is not among them,
  // hence 0 although a load was running.
  EXPECT_EQ(res.body, R"({"aborted":0,"ok":true})");
  auto texts = published();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ((*model_in(texts[0], "ollama:llama3"))["loading"], false);
  EXPECT_EQ(load_count(), 0u);

  // The watcher finds its entry gone at its next pass and ends without publishing.
  clock.advance(routes::kLoadWatchPeriod);
  gate.open();
  res = rt.block_on(load.result());
  EXPECT_EQ(res.status, 200);
  // The load makes no refresh of its own: the one refresh comes from the unload that the
  // force-stop sent, once it is through.
  texts.clear();
  ASSERT_TRUE(eventually(
      [&] {
        auto more = published();
        texts.insert(texts.end(), more.begin(), more.end());
        return !texts.empty();
      },
      10s));
  ASSERT_EQ(texts.size(), 1u);
  // The seeded report never set this field, so a true value shows that the text comes from a real
  // refresh.
  EXPECT_EQ(texts[0]["ollama"]["connected"], true);
  const auto requests = ollama.requests();
  // A zero keep_alive is what tells the unload from the load, as both go to /api/generate. The
  // unload is recorded by now, because the refresh just received came after it.
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const RecordedRequest& r) {
    return r.path == "/api/generate" && nlohmann::json::parse(r.body)["keep_alive"] == 0;
  }));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(ModelActionsTest, ALoadEndedWithoutSuccessLeavesNoPercentBehind) {
  enum class End { ProviderFails, ForceStop, RequestAborted };
  // One state serves all three endings, so a percentage left over from one case would show up in
  // the next.
  make_state();
  for (End end : {End::ProviderFails, End::ForceStop, End::RequestAborted}) {
    SCOPED_TRACE(end == End::ProviderFails ? "provider fails"
                 : end == End::ForceStop   ? "force-stop"
                                           : "request aborted");
    // The provider holds the load until the case lets it fail.
    auto provider_gate = std::make_shared<Gate>();
    // The gate is shared with the handler and made anew for each case: a handler from an earlier
    // case may still hold its own, and opening that one must not release the next load.
    ollama.on("POST", "/api/generate").handle([this, provider_gate](const RecordedRequest&) {
      ++held;
      provider_gate->wait();
      return Reply::text(500, "out of memory");
    });
    // The counter runs on through the cases, so the arrival of this case's load is seen as a rise
    // above this number, not as any value above 0.
    const int loads_sent = held;
    auto load = spawn_post("/api/models/load", R"({"provider":"ollama","model":"llama3"})");
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    watcher_passes(2);
    ASSERT_TRUE(eventually([&] { return held > loads_sent; }));
    auto texts = published();
    ASSERT_FALSE(texts.empty());
    // Three watcher passes of 1.5 each: the first one awaited above and the two that were stepped.
    EXPECT_DOUBLE_EQ((*model_in(texts.back(), "ollama:llama3"))["load_percent"].get<double>(), 4.5);

    switch (end) {
      case End::ProviderFails:
        provider_gate->open();
        EXPECT_EQ(rt.block_on(load.result()).body, "Ollama load failed: 500 Internal Server Error out of memory");
        break;
      case End::ForceStop:
        EXPECT_EQ(post("/api/models/force-stop", R"({"provider":"ollama","model":"llama3"})").status, 200);
        break;
      case End::RequestAborted:
        load.abort();
        EXPECT_TRUE(rt.block_on(load.join()).aborted());
        break;
    }
    texts.clear();
    ASSERT_TRUE(eventually([&] {
      auto more = published();
      texts.insert(texts.end(), more.begin(), more.end());
      return !texts.empty();
    }));
    // Every text since the ending is checked, not just the last, so a short return of the loading
    // mark or of the old 4.5 would be noticed.
    for (const auto& text : texts) {
      const nlohmann::json* m = model_in(text, "ollama:llama3");
      ASSERT_TRUE(m);
      EXPECT_EQ((*m)["loading"], false);
      EXPECT_EQ((*m)["load_percent"], 0);
      EXPECT_EQ(text["activity"]["any_loading"], false);
    }

    // The rest of the case ends: the watcher at its next pass, the provider's answer.
    clock.advance(routes::kLoadWatchPeriod);
    provider_gate->open();
    // A force-stop does not abort the load's own request, which still waits for the provider and
    // passes on its failure. The other two cases have already taken their result.
    if (end == End::ForceStop) {
      EXPECT_EQ(rt.block_on(load.result()).status, 502);
    }
    // The next case waits for one sleeper to know that its watcher has run; a watcher left over
    // from this case would satisfy that wait too early.
    EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0 && load_count() == 0; }));
    // Discards late texts, such as those of a refresh, so they do not count for the next case.
    published();
  }
}

TEST_F(ModelActionsTest, ForceStopAbortsExactlyTheMatchingRequestsAndLoads) {
  make_state({record("ollama", "llama3"), record("ollama", "qwen")});

  // Nothing in flight: 0, and still one merged snapshot.
  web::Response res = post("/api/models/force-stop", R"({"provider":"ollama","model":"llama3"})");
  EXPECT_EQ(res.body, R"({"aborted":0,"ok":true})");
  EXPECT_EQ(published().size(), 1u);

  struct Flight {
    std::string provider, model, id;
    runtime::TaskHandle task;
  };
  // Two entries match the force-stop below. The third differs in the case of the provider's name
  // and the fourth in the model, so exactly two are aborted and two stay.
  std::vector<Flight> flights = {{"ollama", "llama3", {}, {}},
                                 {"ollama", "llama3", {}, {}},
                                 {"Ollama", "llama3", {}, {}},
                                 {"ollama", "qwen", {}, {}}};
  for (auto& f : flights) {
    // Parked tasks stand in for running requests. The id has to come from start_inference first,
    // since attach_abort needs it to tie the abort handle to the right request.
    f.task = runtime::spawn(rt.executor(), park(clock));
    on_runtime(rt, [&] {
      f.id = state->status.start_inference(f.provider, f.model, "generating");
      state->status.attach_abort(f.id, f.task.abort_handle());
    });
  }
  on_runtime(rt, [&] {
    // Entered directly into the status, with no request to the provider. The one /api/generate
    // call counted at the end can therefore only be the unload.
    state->status.begin_load(state::LoadActivity{"ollama", "llama3", "2025-01-01T00:00:00+00:00", 20});
    state->status.begin_load(state::LoadActivity{"ollama", "qwen", "2025-01-01T00:00:00+00:00", 20});
  });
  published();

  res = post("/api/models/force-stop", R"({"provider":"ollama","model":"llama3"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"aborted":2,"ok":true})");
  EXPECT_TRUE(rt.block_on(flights[0].task.join()).aborted());
  EXPECT_TRUE(rt.block_on(flights[1].task.join()).aborted());
  // The spared tasks are still parked on the clock; they end with the runtime.
  EXPECT_FALSE(flights[2].task.finished());
  EXPECT_FALSE(flights[3].task.finished());
  EXPECT_EQ(on_runtime(rt, [&] { return state->status.inferences_in_flight(); }), 2u);
  EXPECT_EQ(load_count(), 1u);
  EXPECT_TRUE(on_runtime(rt, [&] { return state->status.has_load("ollama:qwen"); }));

  auto texts = published();
  ASSERT_FALSE(texts.empty());
  const nlohmann::json* llama = model_in(texts.back(), "ollama:llama3");
  ASSERT_TRUE(llama);
  EXPECT_TRUE((*llama)["active_requests"].empty());
  EXPECT_EQ((*llama)["loading"], false);
  EXPECT_EQ((*model_in(texts.back(), "ollama:qwen"))["loading"], true);
  // Only the model whose load was cut off is dropped.
  ASSERT_TRUE(ollama.wait_for_requests("/api/generate", 1, 10s));
  EXPECT_EQ(nlohmann::json::parse(ollama.last("/api/generate")->body)["model"], "llama3");
  EXPECT_EQ(ollama.count("/api/generate"), 1u);
}

// The fake Ollama runs the requests of a model one after another, as Ollama's scheduler does:
// an unload sent while the model loads waits for the load and then takes it out.
TEST_F(ModelActionsTest, ForceStopOfAnOllamaLoadSendsAnUnloadThatOllamaRunsAfterTheLoad) {
  // The flags and gates are shared pointers because the handlers run on the fake's side and may
  // still be at work when the test's locals are gone.
  auto resident = std::make_shared<std::atomic<bool>>(false);
  auto load_done = std::make_shared<Gate>();
  // The fake records a request once it has answered it: the unload is counted on arrival.
  auto unloads = std::make_shared<std::atomic<int>>(0);
  ollama.on("POST", "/api/generate").handle([this, resident, load_done, unloads](const RecordedRequest& r) {
    if (nlohmann::json::parse(r.body)["keep_alive"] != 0) {
      ++held;
      gate.wait();
      *resident = true;
      load_done->open();
    } else {
      // Counted before the wait, so the test can see that the unload arrived while the load was
      // still held. Counting after it would only show that the unload finished.
      ++*unloads;
      load_done->wait();
      *resident = false;
    }
    return Reply::json(200, R"({"done":true})");
  });
  ollama.on("GET", "/api/ps").handle([resident](const RecordedRequest&) {
    return Reply::json(200, names_json(*resident ? std::vector<std::string>{"llama3"} : std::vector<std::string>{}));
  });
  make_state();
  auto load = spawn_post("/api/models/load", R"({"provider":"ollama","model":"llama3"})");
  // The load must have reached the fake before the force-stop. Otherwise the unload could come
  // first and wait for a load that had not begun.
  ASSERT_TRUE(eventually([&] { return held > 0; }, 10s));

  EXPECT_EQ(post("/api/models/force-stop", R"({"provider":"ollama","model":"llama3"})").body,
            R"({"aborted":0,"ok":true})");
  // The unload goes out at once, while Ollama is still loading.
  ASSERT_TRUE(eventually([&] { return *unloads == 1; }, 10s));

  clock.advance(routes::kLoadWatchPeriod);  // the watcher ends
  gate.open();
  web::Response res = rt.block_on(load.result());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true,"provider":"ollama"})");

  // Once the unload is through, a refresh shows the model gone; no status ever showed it loaded.
  std::vector<nlohmann::json> texts;
  // Collects until a text from a real refresh is the last one. Earlier texts are kept, since the
  // check below covers each of them.
  ASSERT_TRUE(eventually(
      [&] {
        auto more = published();
        texts.insert(texts.end(), more.begin(), more.end());
        return !texts.empty() && texts.back()["ollama"]["connected"] == true;
      },
      10s));
  // The model is resident for a moment between the load and the unload, and no text may reveal it.
  for (const auto& text : texts) EXPECT_EQ((*model_in(text, "ollama:llama3"))["loaded"], false) << text.dump();
  EXPECT_FALSE(*resident);
  // One load and one unload (recorded as they were answered, in either order).
  std::vector<nlohmann::json> sent;
  for (const RecordedRequest& r : ollama.requests())
    if (r.path == "/api/generate") sent.push_back(nlohmann::json::parse(r.body));
  ASSERT_EQ(sent.size(), 2u);
  // Searches for the unload by its zero keep_alive instead of taking the second entry, as the two
  // requests may be recorded in either order.
  const auto unload = std::find_if(sent.begin(), sent.end(), [](const auto& b) { return b["keep_alive"] == 0; });
  ASSERT_NE(unload, sent.end());
  EXPECT_EQ((*unload)["model"], "llama3");
}

// A fake LM Studio that lists the instances it holds of "qwen"; a load adds "qwen:2" once the
// test lets it end, an unload takes out the instance it names.
struct FakeLmStudioInstances {
  std::mutex mutex;
  std::vector<std::string> ids;
  Gate load_gate;
  std::atomic<int> loads{0};

  std::string listing() {
    std::lock_guard lk(mutex);
    nlohmann::json instances = nlohmann::json::array();
    for (const auto& id : ids) instances.push_back({{"id", id}});
    nlohmann::json row{{"key", "qwen"}, {"type", "llm"}, {"state", ids.empty() ? "not-loaded" : "loaded"}};
    // The field is left out entirely when no instance is held, together with the state
    // "not-loaded".
    if (!ids.empty()) row["loaded_instances"] = instances;
    return nlohmann::json{{"models", nlohmann::json::array({row})}}.dump();
  }
  bool holds(const std::string& id) {
    std::lock_guard lk(mutex);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // The handlers hold `self`, which keeps the object alive for as long as the peer has them.
  // `self` must point to this same object, as the scripting uses nothing else of it.
  void script(FakePeer& peer, std::shared_ptr<FakeLmStudioInstances> self) {
    peer.on("GET", "/api/v1/models").handle([self](const RecordedRequest&) { return Reply::json(200, self->listing()); });
    peer.on("POST", "/api/v1/models/load").handle([self](const RecordedRequest&) {
      // Counted on arrival, before the gate, so a test can wait until the load is under way.
      ++self->loads;
      // Waits before taking the mutex. With the two the other way round, a listing asked for
      // during the load would block until the gate opened.
      self->load_gate.wait();
      std::lock_guard lk(self->mutex);
      self->ids.push_back("qwen:2");
      return Reply::json(200, R"({"instance_id":"qwen:2","status":"loaded","type":"llm"})");
    });
    peer.on("POST", "/api/v1/models/unload").handle([self](const RecordedRequest& r) {
      const std::string id = nlohmann::json::parse(r.body)["instance_id"];
      std::lock_guard lk(self->mutex);
      // An id that is not held changes nothing and still gets a 200, so the tests check holds() as
      // well as the number of requests.
      std::erase(self->ids, id);
      return Reply::json(200, "{}");
    });
  }
};

// An instance id makes the record a loaded one; without it the model is listed as not loaded.
state::ModelRecord lmstudio_record(std::optional<std::string> instance) {
  state::ModelRecord m = record("lmstudio", "qwen");
  m.loaded = instance.has_value();
  m.instance_id = std::move(instance);
  return m;
}

TEST_F(ModelActionsTest, ForceStopOfAnLmStudioLoadUnloadsItsNewInstanceWhenTheLoadsRefreshListsIt) {
  settings.ollama_enabled = false;
  settings.lmstudio_enabled = true;
  struct Case {
    std::string what;
    std::optional<std::string> loaded_before;
    bool dropped;
  };
  const Case cases[] = {
      {"nothing loaded before", std::nullopt, true},
      // LM Studio's listing names only the first instance: the one loaded before is kept.
      {"an instance loaded before", "qwen:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the scripted answers and the recorded requests, so the counts below belong to this
    // case alone.
    lmstudio.reset();
    auto fake = std::make_shared<FakeLmStudioInstances>();
    if (c.loaded_before) fake->ids.push_back(*c.loaded_before);
    fake->script(lmstudio, fake);
    make_state({lmstudio_record(c.loaded_before)});
    auto load = spawn_post("/api/models/load", R"({"provider":"lmstudio","model":"qwen"})");
    ASSERT_TRUE(eventually([&] { return fake->loads > 0; }, 10s));
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // the watcher's first pass is over

    EXPECT_EQ(post("/api/models/force-stop", R"({"provider":"lmstudio","model":"qwen"})").status, 200);
    // LM Studio has nothing to unload yet: the instance has no id before the load ends.
    EXPECT_EQ(lmstudio.count("/api/v1/models/unload"), 0u);
    // The force-stop has noted the load as cancelled. The note is what a later refresh goes by
    // when it finds an instance of the model.
    EXPECT_EQ(on_runtime(rt, [&] { return state->cancelled_loads.size(); }), 1u);
    published();

    clock.advance(routes::kLoadWatchPeriod);  // the watcher ends
    fake->load_gate.open();
    web::Response res = rt.block_on(load.result());
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"instance_id":"qwen:2","status":"loaded","type":"llm"})");

    // The load's own refresh listed the new instance, unloaded it and asked again before
    // anything went out.
    EXPECT_EQ(lmstudio.count("/api/v1/models/unload"), c.dropped ? 1u : 0u);
    EXPECT_EQ(fake->holds("qwen:2"), !c.dropped);
    if (c.loaded_before) {
      EXPECT_TRUE(fake->holds(*c.loaded_before));
    }
    auto texts = published();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ((*model_in(texts[0], "lmstudio:qwen"))["loaded"], c.loaded_before.has_value());
    // The note is used up when the new instance is dropped. With "qwen:1" loaded before, the
    // refresh cannot tell that "qwen:2" is there, so the note remains. It does not reach another
    // case, as make_state builds a new state.
    EXPECT_EQ(on_runtime(rt, [&] { return state->cancelled_loads.size(); }), c.dropped ? 0u : 1u);
    EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
  }
}

// The load's request is gone (its client went away), so the next poller pass is the refresh
// that finds the instance LM Studio went on loading: within 60 s of the force-stop it is
// unloaded, later it is left alone.
TEST_F(ModelActionsTest, APollerPassWithinSixtySecondsOfTheForceStopUnloadsTheInstance) {
  settings.ollama_enabled = false;
  settings.lmstudio_enabled = true;
  // One second on either side of the limit; the exact 60 s are not tested.
  for (const auto after : {std::chrono::seconds(59), std::chrono::seconds(61)}) {
    SCOPED_TRACE(after.count());
    lmstudio.reset();
    auto fake = std::make_shared<FakeLmStudioInstances>();
    fake->script(lmstudio, fake);
    make_state({lmstudio_record(std::nullopt)});
    // Puts the state on the manual clock before the force-stop, so that the age of the cancelled
    // load is measured in the time advanced below.
    state->clock = &clock;
    auto load = spawn_post("/api/models/load", R"({"provider":"lmstudio","model":"qwen"})");
    ASSERT_TRUE(eventually([&] { return fake->loads > 0; }, 10s));
    EXPECT_EQ(post("/api/models/force-stop", R"({"provider":"lmstudio","model":"qwen"})").status, 200);
    load.abort();
    EXPECT_TRUE(rt.block_on(load.join()).aborted());
    // The aborted load's watcher must be gone first, or the wait for the poller's sleep below
    // could be met by the watcher's.
    EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));

    // LM Studio ends the load on its own.
    fake->load_gate.open();
    // The instance has to exist before the poller starts, since only one pass is let through.
    ASSERT_TRUE(eventually([&] { return fake->holds("qwen:2"); }, 10s));
    clock.advance(after);
    runtime::TaskHandle poller = on_runtime(rt, [&] { return poller::spawn(rt.executor(), state, clock); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // the first pass is over
    // Ends the poller while it sleeps after its first pass, so the counts come from exactly one
    // refresh.
    poller.abort();
    EXPECT_EQ(lmstudio.count("/api/v1/models/unload"), after < std::chrono::seconds(60) ? 1u : 0u);
    EXPECT_EQ(fake->holds("qwen:2"), after > std::chrono::seconds(60));
    // Empty in both rounds: at 59 s the note was used for the unload, at 61 s it had expired and
    // was dropped without one.
    EXPECT_EQ(on_runtime(rt, [&] { return state->cancelled_loads.size(); }), 0u);
    EXPECT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
  }
}

TEST_F(ModelActionsTest, UnloadAnswersAndAlwaysRefreshes) {
  ollama.on("POST", "/api/generate").json(200, "{}");
  make_state();
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // An instance id made of blanks counts as missing. The first three cases fail before any unload
  // is sent, and still must refresh.
  const Case cases[] = {
      {R"({"provider":"lmstudio","model":"qwen"})", 502, "Missing required field 'instance_id'"},
      {R"({"provider":"lmstudio","model":"qwen","instance_id":"  "})", 502, "Missing required field 'instance_id'"},
      {R"({"provider":"nope","model":"m"})", 502, "Unknown provider: nope"},
      {R"({"provider":"ollama","model":"llama3"})", 200, R"({"ok":true})"},
  };
  for (const auto& k : cases) {
    const std::size_t tags_before = ollama.count("/api/tags");
    web::Response res = post("/api/models/unload", k.body);
    EXPECT_EQ(res.status, k.status) << k.body;
    EXPECT_EQ(res.body, k.reply);
    // Refreshed and broadcast before the answer.
    EXPECT_EQ(ollama.count("/api/tags"), tags_before + 1) << k.body;
    auto texts = published();
    ASSERT_EQ(texts.size(), 1u) << k.body;
    EXPECT_EQ(texts[0]["ollama"]["connected"], true);
  }
  // LM Studio is disabled in these settings, so the refreshes pass it by, and the unloads without
  // an instance id are refused before a request is made.
  EXPECT_TRUE(lmstudio.requests().empty());
  auto sent = nlohmann::json::parse(ollama.last("/api/generate")->body);
  EXPECT_EQ(sent["model"], "llama3");
  EXPECT_EQ(sent["keep_alive"], 0);
}

TEST_F(ModelActionsTest, UnloadAllCollectsTheFailuresAndPublishesNothing) {
  // Ollama holds a and c, a custom Ollama server holds b; unloading a and b fails.
  auto loaded = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  // The set is what the fake Ollama has loaded, guarded by the mutex beside it. A successful
  // unload takes the model out, so later /api/ps answers agree with it.
  loaded->second = {"a", "c"};
  ollama.on("GET", "/api/tags").json(200, names_json({"a", "c"}));
  ollama.on("GET", "/api/ps").handle([loaded](const RecordedRequest&) {
    std::lock_guard lk(loaded->first);
    return Reply::json(200, names_json({loaded->second.begin(), loaded->second.end()}));
  });
  ollama.on("POST", "/api/generate").handle([loaded](const RecordedRequest& r) {
    const std::string model = nlohmann::json::parse(r.body)["model"];
    // Model "a" fails and stays in the set. The failure must not keep the action from going on to
    // "c" and to the custom server.
    if (model == "a") return Reply::text(500, "errA");
    std::lock_guard lk(loaded->first);
    loaded->second.erase(model);
    return Reply::json(200, "{}");
  });
  box.on("GET", "/api/tags").json(200, names_json({"b"}));
  box.on("GET", "/api/ps").json(200, names_json({"b"}));
  box.on("POST", "/api/generate").text(500, "errB");
  settings.custom_providers = {
      config::CustomProvider{"box", "Box", box.url(), std::nullopt, true, config::CustomApiType::Ollama}};
  make_state();

  web::Response res = post("/api/models/unload-all");
  EXPECT_EQ(res.status, 502);
  // The two failures are joined with "; " in one body, with Ollama's before the custom server's.
  // Both carry the same wording, as both servers speak Ollama's API.
  EXPECT_EQ(
      res.body,
      "Ollama unload failed: 500 Internal Server Error errA; Ollama unload failed: 500 Internal Server Error errB");
  // One request each for "a" and "c"; the one for "b" went to the other fake.
  EXPECT_EQ(ollama.count("POST", "/api/generate"), 2u);  // c was still unloaded
  {
    std::lock_guard lk(loaded->first);
    EXPECT_EQ(loaded->second, std::set<std::string>{"a"});
  }
  EXPECT_TRUE(published().empty());
  // The seeded time is still there, so the report was not replaced behind the missing publication
  // either.
  EXPECT_EQ(on_runtime(rt, [&] { return state->status.view().updated_at; }), "2025-01-01T00:00:00+00:00");

  // Nothing loaded anywhere: one refresh, no unload request.
  ollama.reset();
  // Both fakes lose their scripts and their counts, so the zero below is not disturbed by the
  // first half of the test.
  box.reset();
  ollama.on("GET", "/api/tags").json(200, names_json({"a"}));
  ollama.on("GET", "/api/ps").json(200, names_json({}));
  box.on("GET", "/api/tags").json(200, names_json({}));
  box.on("GET", "/api/ps").json(200, names_json({}));
  res = post("/api/models/unload-all");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true})");
  EXPECT_EQ(ollama.count("/api/generate") + box.count("/api/generate"), 0u);
  EXPECT_EQ(published().size(), 1u);
}

TEST_F(ModelActionsTest, DeleteAndCapabilitiesRoutesReachTheProviders) {
  ollama.on("DELETE", "/api/delete").json(200, "{}");
  ollama.on("POST", "/api/show").json(200, R"({"details":{"format":"gguf"}})");
  make_state();
  // Replaces the handler with the model routes' own router, so the answers below show what these
  // routes do by themselves.
  handler = models_routes::router(state).into_handler();

  web::Response deleted = post("/api/models/delete", R"({"provider":"ollama","model":"llama3"})");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(nlohmann::json::parse(deleted.body)["ok"], true);
  EXPECT_EQ(ollama.count("DELETE", "/api/delete"), 1u);
  EXPECT_EQ(published().size(), 1u);
  // A body without the required fields is refused with 422, whereas a missing query parameter
  // further down gives 400.
  EXPECT_EQ(post("/api/models/delete", "{}").status, 422);
  EXPECT_EQ(post("/api/models/delete", R"({"provider":"Ollama","model":"llama3"})").body, "Unknown provider: Ollama");

  auto get = [&](std::string target) {
    web::Request req = web::Request::make("GET", std::move(target), {}, {});
    return rt.block_on(handler(std::move(req)));
  };
  web::Response caps = get("/api/models/capabilities?provider=ollama&model=llama3");
  EXPECT_EQ(caps.status, 200) << caps.body;
  EXPECT_TRUE(nlohmann::json::parse(caps.body).contains("options"));
  // A single question to Ollama for the one valid request; the refused ones below are told apart
  // by their own messages.
  EXPECT_EQ(ollama.count("POST", "/api/show"), 1u);
  EXPECT_EQ(get("/api/models/capabilities?provider=nope&model=m").body, "Unknown provider: nope");
  EXPECT_EQ(get("/api/models/capabilities?model=m").status, 400);
}

// The same failed load as a dashboard sees it over the live channel, with publications
// coalesced as the application has them: the load that fails at once still shows.
TEST_F(ServerTest, FailedLoadReachesDashboardsLoadingThenNot) {
  settings.ollama_enabled = false;
  settings.lmstudio_enabled = false;
  StartHooks hooks;
  hooks.ws_handler = ws::ws_handler;
  start_server(std::move(hooks));
  // The gap is measured on the test's clock (static: the server stops after the test's body).
  static runtime::ManualClock clock;
  constexpr auto kGap = state::StatusService::kPublicationGap;
  on_runtime(rt, [&] {
    // Set up before the report is put in, so that the seeding publication already counts for the
    // gap.
    state->status.coalesce_on(rt.executor(), kGap, clock);
    state::StatusSnapshot report;
    report.models = {record("ollama", "llama3")};
    state->status.replace_provider_snapshot(std::move(report), state::Stamp::Now);
  });
  RawConnection ws("127.0.0.1", port);
  ASSERT_TRUE(ws.send(lumivane::testing::websocket_request("/api/ws")));
  ASSERT_EQ(ws.read_response()->status, 101);
  ASSERT_TRUE(ws.read_frame());  // the snapshot on connect
  // Without this step the start of the load could still fall into the gap opened by the seeding
  // and be held back, perhaps merged with the load's end, so that the loading state would never be
  // seen.
  clock.advance(kGap);           // the load is the first change after a quiet gap

  auto res = request("POST", "/api/models/load", {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}},
                     R"({"provider":"ollama","model":"llama3"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "Ollama is disabled");
  EXPECT_EQ(res->header("content-type"), "text/plain; charset=utf-8");

  auto loading_in = [](const RawConnection::Frame& frame) {
    // The parsed document is a temporary that lives to the end of this statement, so the value
    // must be copied out with get<bool>() here and the pointer not kept.
    return (*model_in(nlohmann::json::parse(frame.payload), "ollama:llama3"))["loading"].get<bool>();
  };
  // The load shows at once; its end, asked for within the gap, goes out when the gap has passed.
  auto first = ws.read_frame();
  ASSERT_TRUE(first);
  EXPECT_TRUE(loading_in(*first));
  // The sleeper is the publication of the load's end, waiting for the gap to pass. Advancing
  // before it sleeps could leave it waiting for good, as nothing else moves this clock.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kGap);
  auto last = ws.read_frame();
  ASSERT_TRUE(last);
  EXPECT_FALSE(loading_in(*last));

  // Nothing more: no publication waits, and the next frame is a text sent now.
  EXPECT_EQ(clock.sleepers(), 0u);
  const std::string marker = R"({"marker":"after the load"})";
  // A surplus frame would arrive ahead of the marker and fail the comparison, which proves the
  // absence of one without waiting for a timeout.
  ASSERT_TRUE(state->status.send_event(marker));
  auto next = ws.read_frame();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, marker);
}

}  // namespace
}  // namespace lumivane::api::testing
