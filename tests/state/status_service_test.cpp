#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/inference.hpp"

namespace lumivane::state {
namespace {

using boost::asio::awaitable;
namespace inference = state::inference;

// A runtime with a shared state whose stored snapshot lists the given ollama models.
class InferenceTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.start();
    state_ = AppState::create(config::Settings::defaults());
    rt_.block_on(seed(state_));
  }
  void TearDown() override { rt_.stop(); }

  static awaitable<void> seed(SharedState state) {
    auto status = co_await state->status.write();
    for (const char* name : {"llama3:latest", "qwen:7b"}) {
      ModelRecord r;
      r.provider = "ollama";
      r.name = name;
      r.id = std::string("ollama:") + name;
      status->models.push_back(r);
    }
    status->updated_at = "2025-01-01T00:00:00+00:00";
  }

  // Every text currently queued on the receiver, parsed.
  static std::vector<nlohmann::json> drain(runtime::BroadcastReceiver& rx) {
    std::vector<nlohmann::json> out;
    for (;;) {
      auto r = rx.try_recv();
      if (!r.is_message()) return out;
      out.push_back(nlohmann::json::parse(*r.text));
    }
  }

  // A task that would run for an hour unless aborted.
  runtime::TaskHandle sleeper() {
    auto body = [](int) -> awaitable<void> { co_await runtime::system_clock().sleep(std::chrono::hours(1)); };
    return runtime::spawn(rt_.executor(), body(0));
  }

  runtime::Runtime rt_;
  SharedState state_;
};

TEST_F(InferenceTracking, FreshStateHasNoReceiversAndDefaultStatus) {
  auto fresh = AppState::create(config::Settings::defaults());
  EXPECT_FALSE(fresh->status_tx.send(std::string("x")));
  EXPECT_EQ(fresh->configured_port.load(), 8787u);
  EXPECT_EQ(fresh->bound_port.load(), 8787u);
  EXPECT_EQ(fresh->next_inference_seq.load(), 1u);
  StatusSnapshot s = rt_.block_on(inference::status_with_active_inferences(fresh));
  EXPECT_FALSE(s.ollama.enabled);
  EXPECT_TRUE(s.models.empty());
  EXPECT_FALSE(s.updated_at.empty());
}

TEST_F(InferenceTracking, StartAndEndPublishMergedSnapshots) {
  auto rx = state_->status_tx.subscribe();
  std::string first = rt_.block_on(inference::mark_inference_start(state_, "ollama", "llama3", "processing"));
  EXPECT_EQ(first.size(), 36u);
  std::string second = rt_.block_on(inference::mark_inference_start(state_, "ollama", "llama3:latest", "processing"));
  EXPECT_NE(first, second);

  auto texts = drain(rx);
  ASSERT_EQ(texts.size(), 2u);
  const auto& rec = texts[1]["models"][0];
  EXPECT_TRUE(rec["processing"].get<bool>());
  EXPECT_EQ(rec["queue_count"], 1);
  ASSERT_EQ(rec["active_requests"].size(), 2u);
  EXPECT_EQ(rec["active_requests"][0]["id"], "1");
  EXPECT_EQ(rec["active_requests"][1]["id"], "2");
  EXPECT_NE(texts[1]["updated_at"], "2025-01-01T00:00:00+00:00");

  // The merged view shows the requests without sending anything.
  StatusSnapshot view = rt_.block_on(inference::status_with_active_inferences(state_));
  EXPECT_EQ(view.models[0].active_requests.size(), 2u);
  EXPECT_TRUE(drain(rx).empty());

  rt_.block_on(inference::mark_inference_end(state_, first));
  rt_.block_on(inference::mark_inference_end(state_, second));
  texts = drain(rx);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[1]["models"][0]["active_requests"].empty());
  EXPECT_TRUE(texts[1]["models"][0]["processing"].get<bool>());  // until the next provider refresh

  // Ending an unknown id still publishes.
  rt_.block_on(inference::mark_inference_end(state_, "nope"));
  EXPECT_EQ(drain(rx).size(), 1u);
}

TEST_F(InferenceTracking, ForceAbortStopsEveryTaskOfThatModelOnly) {
  std::vector<runtime::TaskHandle> tasks;
  for (int k = 0; k < 3; ++k) {
    std::string id = rt_.block_on(inference::mark_inference_start(state_, "ollama", "qwen:7b", "processing"));
    tasks.push_back(sleeper());
    rt_.block_on(inference::register_inference_abort(state_, id, tasks.back().abort_handle()));
  }
  std::string other = rt_.block_on(inference::mark_inference_start(state_, "ollama", "QWEN:7b", "processing"));
  auto other_task = sleeper();
  rt_.block_on(inference::register_inference_abort(state_, other, other_task.abort_handle()));

  auto rx = state_->status_tx.subscribe();
  EXPECT_EQ(rt_.block_on(inference::force_abort_inferences(state_, "ollama", "qwen:7b")), 3u);
  EXPECT_EQ(drain(rx).size(), 1u);
  for (auto& t : tasks) EXPECT_TRUE(rt_.block_on(t.join()).aborted());
  EXPECT_FALSE(other_task.finished());

  EXPECT_EQ(rt_.block_on(inference::force_abort_inferences(state_, "ollama", "qwen:7b")), 0u);
  EXPECT_TRUE(drain(rx).empty());
  other_task.abort();
}

TEST_F(InferenceTracking, HandleArrivingAfterTheEndAbortsAtOnce) {
  std::string id = rt_.block_on(inference::mark_inference_start(state_, "ollama", "llama3", "processing"));
  rt_.block_on(inference::mark_inference_end(state_, id));
  auto task = sleeper();
  rt_.block_on(inference::register_inference_abort(state_, id, task.abort_handle()));
  EXPECT_TRUE(rt_.block_on(task.join()).aborted());
  auto aborts_empty = [](SharedState s) -> awaitable<bool> {
    auto aborts = co_await s->inference_aborts.read();
    co_return aborts->empty();
  };
  EXPECT_TRUE(rt_.block_on(aborts_empty(state_)));
}

}  // namespace
}  // namespace lumivane::state
