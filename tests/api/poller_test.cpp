// The status poller against a fake Ollama, paced by a manual clock: the pause table, the
// every-fourth-pass rule while requests are in flight, the boot scan, shutdown and abort.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/poller.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::api::testing {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::FakePeer;
using lumivane::testing::on_runtime;

// A manual clock that also notes every pause asked of it.
class RecordingClock final : public runtime::Clock {
 public:
  time_point now() const override { return manual.now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    {
      std::lock_guard lk(mutex_);
      pauses_.push_back(deadline - manual.now());
    }
    return manual.sleep_until(deadline);
  }
  std::vector<duration> pauses() const {
    std::lock_guard lk(mutex_);
    return pauses_;
  }

  runtime::ManualClock manual;

 private:
  mutable std::mutex mutex_;
  std::vector<duration> pauses_;
};

std::string tags(const std::vector<std::string>& names) {
  nlohmann::json models = nlohmann::json::array();
  for (const auto& n : names) models.push_back({{"name", n}});
  return nlohmann::json{{"models", models}}.dump();
}

class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ollama.on("GET", "/api/tags").json(200, tags({"llama3"}));
    ollama.on("GET", "/api/ps").json(200, R"({"models":[]})");
    ollama.on("GET", "/api/version").json(200, R"({"version":"0.5.7"})");
    config::Settings settings;
    settings.ollama_url = ollama.url();
    settings.lmstudio_enabled = false;
    state = state::AppState::create(settings);
    rx = state->status.subscribe();
    rt.start();
  }

  void TearDown() override {
    std::optional<runtime::TaskHandle> poller = poller_task();
    if (poller) {
      poller->abort();
      rt.block_on(poller->join());
    }
    rt.stop();
  }

  // Starts the poller and waits until its first pass is over.
  void start() {
    rt.block_on(poller::start(state, clock));
    ASSERT_TRUE(clock.manual.wait_for_sleepers(1));
  }

  std::optional<runtime::TaskHandle> poller_task() {
    return on_runtime(rt, [&] { return state->tasks.poller_task; });
  }
  state::ProviderScan scan() {
    return on_runtime(rt, [&] { return state->status.scan(); });
  }

  runtime::Clock::duration last_pause() const { return clock.pauses().back(); }
  std::size_t passes() const { return clock.pauses().size(); }

  // Lets the pause run out and waits until the next pass is over.
  void next_pass() {
    const std::size_t before = passes();
    clock.manual.advance(last_pause());
    ASSERT_TRUE(clock.manual.wait_for_sleepers(1));
    ASSERT_EQ(passes(), before + 1);
  }

  // The texts broadcast since the last call.
  std::vector<nlohmann::json> published() {
    std::vector<nlohmann::json> out;
    for (;;) {
      runtime::BroadcastResult r = rx.try_recv();
      if (!r.is_message()) return out;
      out.push_back(nlohmann::json::parse(*r.text));
    }
  }

  // Starts or ends a load of llama3 (without publishing).
  void set_load(bool on) {
    on_runtime(rt, [&] {
      if (on)
        state->status.begin_load(state::LoadActivity{"ollama", "llama3", "2025-01-01T00:00:00+00:00", 10});
      else
        state->status.end_load("ollama:llama3");
    });
  }
  // Starts or ends a request on llama3 in its generating phase; what that publishes is read
  // away.
  void set_request(bool on) {
    on_runtime(rt, [&] {
      if (on && request_id.empty()) {
        request_id = state->status.start_inference("ollama", "llama3", "processing");
        state->status.update_inference(request_id, [](state::InferenceActivity& a) { a.phase = "generating"; });
      } else if (!on && !request_id.empty()) {
        state->status.end_inference(request_id);
        request_id.clear();
      }
    });
    published();
  }
  void set_viewers(std::uint64_t clients, bool visible) {
    on_runtime(rt, [&] { state->viewers = state::Viewers{clients, visible}; });
  }

  RecordingClock clock;  // outlives every task of the runtime
  runtime::Runtime rt;
  FakePeer ollama;
  state::SharedState state;
  runtime::BroadcastReceiver rx;
  std::string request_id;
};

TEST_F(PollerTest, FirstPassRefreshesStoresPublishesAndFinishesTheScan) {
  EXPECT_FALSE(scan().finished);
  start();
  EXPECT_EQ(ollama.count("/api/tags"), 1u);
  auto texts = published();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["models"][0]["id"], "ollama:llama3");
  EXPECT_EQ(texts[0]["ollama"]["connected"], true);
  EXPECT_EQ(texts[0]["ollama"]["version"], "0.5.7");
  const state::StatusSnapshot view = on_runtime(rt, [&] { return state->status.view(); });
  EXPECT_EQ(view.updated_at, texts[0]["updated_at"]);
  EXPECT_EQ(on_runtime(rt, [&] { return state->status.provider_snapshot().models.size(); }), 1u);

  const state::ProviderScan first = scan();
  EXPECT_TRUE(first.finished);
  EXPECT_EQ(first.total, 1u);  // Ollama only: LM Studio is switched off
  EXPECT_EQ(first.done, 1u);
  EXPECT_TRUE(first.pending.empty());

  // Later passes leave the scan alone.
  on_runtime(rt, [&] { state->status.scan() = {5, 2, {"X"}, false}; });
  next_pass();
  EXPECT_EQ(scan().total, 5u);
  EXPECT_FALSE(scan().finished);
}

TEST_F(PollerTest, PauseTable) {
  struct Case {
    std::uint64_t clients;
    bool visible;
    bool loading;
    bool processing;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {0, true, false, false, 10'000ms},                                    // nobody watches
      {0, true, true, true, 10'000ms},                                      // ... whatever goes on
      {1, true, false, false, 3'000ms},   {1, true, true, false, 2'500ms},  // a model loads
      {1, false, true, false, 15'000ms},                                    // hidden, even while a model loads
      {1, true, false, true, 2'500ms},                                      // a request is processed
      {2, true, false, false, 3'000ms},                                     // all ended: back to 3 s
      {2, false, false, false, 15'000ms},
  };
  start();
  EXPECT_EQ(last_pause(), 10'000ms);
  for (const auto& k : cases) {
    set_viewers(k.clients, k.visible);
    set_load(k.loading);
    set_request(k.processing);
    next_pass();
    EXPECT_EQ(last_pause(), k.pause) << k.clients << " " << k.visible << " " << k.loading << " " << k.processing;
  }
}

TEST_F(PollerTest, RequestsInFlightLimitProviderQueriesToEveryFourthPass) {
  start();      // pass 0
  next_pass();  // pass 1: nothing in flight, asked again
  EXPECT_EQ(ollama.count("/api/tags"), 2u);
  published();

  set_request(true);
  ollama.on("GET", "/api/tags").json(200, tags({"llama3", "qwen"}));
  // Passes 2 to 9; only 4 and 8 ask the providers, the others publish the last report again
  // with the activities of now.
  std::size_t asked = 2;
  for (std::uint64_t tick = 2; tick <= 9; ++tick) {
    next_pass();
    const bool queried = tick % 4 == 0;
    if (queried) ++asked;
    EXPECT_EQ(ollama.count("/api/tags"), asked) << "pass " << tick;
    auto texts = published();
    ASSERT_EQ(texts.size(), 1u) << "pass " << tick;
    EXPECT_EQ(texts[0]["models"].size(), tick >= 4 ? 2u : 1u) << "pass " << tick;
    EXPECT_EQ(texts[0]["activity"]["any_processing"], true);
    EXPECT_EQ(texts[0]["models"][0]["phase"], "generating");
  }
  // Requests over: every pass asks again.
  set_request(false);
  next_pass();
  next_pass();
  EXPECT_EQ(ollama.count("/api/tags"), asked + 2);
  EXPECT_EQ(published().back()["activity"]["any_processing"], false);
}

TEST_F(PollerTest, ShuttingDownEndsThePollerWhenItWakes) {
  start();
  published();
  on_runtime(rt, [&] { state->tasks.shutting_down = true; });
  clock.manual.advance(last_pause());
  runtime::TaskHandle poller = *poller_task();
  EXPECT_TRUE(rt.block_on(poller.join()).completed());
  EXPECT_EQ(ollama.count("/api/tags"), 1u);
  EXPECT_TRUE(published().empty());
}

TEST_F(PollerTest, AbortStopsItWhileItAsksTheProviders) {
  start();
  ollama.on("GET", "/api/tags").delay(20s).json(200, tags({}));
  clock.manual.advance(last_pause());
  ASSERT_TRUE(ollama.wait_for_requests("/api/tags", 2, 5s));
  runtime::TaskHandle poller = *poller_task();
  const auto started = std::chrono::steady_clock::now();
  poller.abort();
  EXPECT_TRUE(rt.block_on(poller.join()).aborted());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // well before the 20 s answer
  EXPECT_EQ(clock.manual.sleepers(), 0u);
}

TEST_F(PollerTest, StartReplacesTheStoredHandleWithoutStoppingTheEarlierLoop) {
  start();
  runtime::TaskHandle first = *poller_task();
  rt.block_on(poller::start(state, clock));
  ASSERT_TRUE(clock.manual.wait_for_sleepers(2));
  runtime::TaskHandle second = *poller_task();
  EXPECT_FALSE(first.finished());
  EXPECT_FALSE(second.finished());
  first.abort();
  EXPECT_TRUE(rt.block_on(first.join()).aborted());
  EXPECT_FALSE(second.finished());
}

TEST_F(PollerTest, StartHookSpawnsTheLoopAndStoresItsHandle) {
  auto hook = poller::start_hook(rt.executor(), clock);
  on_runtime(rt, [&] { hook(state); });
  ASSERT_TRUE(clock.manual.wait_for_sleepers(1));
  std::optional<runtime::TaskHandle> stored = poller_task();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->finished());
  EXPECT_EQ(ollama.count("/api/tags"), 1u);
}

}  // namespace
}  // namespace lumivane::api::testing
