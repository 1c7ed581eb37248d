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
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::api::testing {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::FakePeer;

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
    rx = state->status_tx.subscribe();
    rt.start();
  }

  void TearDown() override {
    std::optional<runtime::TaskHandle> poller = *rt.block_on(state->poller_task.read());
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

  void set_load(bool on) {
    auto loads = rt.block_on(state->loads.write());
    if (on)
      (*loads)["ollama:llama3"] = state::LoadActivity{"ollama", "llama3", "2025-01-01T00:00:00+00:00", 10};
    else
      loads->clear();
  }
  void set_request(bool on) {
    auto inferences = rt.block_on(state->inferences.write());
    if (on) {
      state::InferenceActivity a;
      a.id = "r1";
      a.provider = "ollama";
      a.model = "llama3";
      a.phase = "generating";
      a.seq = 1;
      (*inferences)["r1"] = a;
    } else {
      inferences->clear();
    }
  }

  RecordingClock clock;  // outlives every task of the runtime
  runtime::Runtime rt;
  FakePeer ollama;
  state::SharedState state;
  runtime::BroadcastReceiver rx;
};

TEST_F(PollerTest, FirstPassRefreshesStoresPublishesAndFinishesTheScan) {
  EXPECT_FALSE(state->provider_scan.get().finished);
  start();
  EXPECT_EQ(ollama.count("/api/tags"), 1u);
  auto texts = published();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["models"][0]["id"], "ollama:llama3");
  EXPECT_EQ(texts[0]["ollama"]["connected"], true);
  EXPECT_EQ(texts[0]["ollama"]["version"], "0.5.7");
  const state::StatusSnapshot stored = *rt.block_on(state->status.read());
  EXPECT_EQ(stored.updated_at, texts[0]["updated_at"]);
  ASSERT_EQ(stored.models.size(), 1u);

  const state::ProviderScan scan = state->provider_scan.get();
  EXPECT_TRUE(scan.finished);
  EXPECT_EQ(scan.total, 1u);  // Ollama only: LM Studio is switched off
  EXPECT_EQ(scan.done, 1u);
  EXPECT_TRUE(scan.pending.empty());

  // Later passes leave the scan alone.
  state->provider_scan.with([](state::ProviderScan& s) { s = state::ProviderScan{5, 2, {"X"}, false}; });
  next_pass();
  EXPECT_EQ(state->provider_scan.get().total, 5u);
  EXPECT_FALSE(state->provider_scan.get().finished);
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
    state->ws_clients.store(k.clients);
    state->dashboard_visible.store(k.visible);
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
  // Passes 2 to 9; only 4 and 8 ask the providers, the others republish the stored status
  // with the activities merged afresh.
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
  state->shutting_down.store(true);
  clock.manual.advance(last_pause());
  runtime::TaskHandle poller = **rt.block_on(state->poller_task.read());
  EXPECT_TRUE(rt.block_on(poller.join()).completed());
  EXPECT_EQ(ollama.count("/api/tags"), 1u);
  EXPECT_TRUE(published().empty());
}

TEST_F(PollerTest, AbortStopsItWhileItAsksTheProviders) {
  start();
  ollama.on("GET", "/api/tags").delay(20s).json(200, tags({}));
  clock.manual.advance(last_pause());
  ASSERT_TRUE(ollama.wait_for_requests("/api/tags", 2, 5s));
  runtime::TaskHandle poller = **rt.block_on(state->poller_task.read());
  const auto started = std::chrono::steady_clock::now();
  poller.abort();
  EXPECT_TRUE(rt.block_on(poller.join()).aborted());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(clock.manual.sleepers(), 0u);
}

TEST_F(PollerTest, StartReplacesTheStoredHandleWithoutStoppingTheEarlierLoop) {
  start();
  runtime::TaskHandle first = **rt.block_on(state->poller_task.read());
  rt.block_on(poller::start(state, clock));
  ASSERT_TRUE(clock.manual.wait_for_sleepers(2));
  runtime::TaskHandle second = **rt.block_on(state->poller_task.read());
  EXPECT_FALSE(first.finished());
  EXPECT_FALSE(second.finished());
  first.abort();
  EXPECT_TRUE(rt.block_on(first.join()).aborted());
  EXPECT_FALSE(second.finished());
}

TEST_F(PollerTest, StartHookSpawnsTheLoopAndStoresItsHandle) {
  auto hook = poller::start_hook(rt.executor(), clock);
  hook(state);
  ASSERT_TRUE(clock.manual.wait_for_sleepers(1));
  std::optional<runtime::TaskHandle> stored = *rt.block_on(state->poller_task.read());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->finished());
  EXPECT_EQ(ollama.count("/api/tags"), 1u);
}

}  // namespace
}  // namespace lumivane::api::testing
