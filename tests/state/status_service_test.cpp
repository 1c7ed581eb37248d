// The status service: gateway requests and loads in flight, the merged view, what each change
// publishes, and the rule that an ended activity leaves no trace in the view.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/on_runtime.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::state {
namespace {

using boost::asio::awaitable;
using lumivane::testing::on_runtime;

ModelRecord record(std::string provider, std::string name) {
  ModelRecord r;
  r.id = provider + ":" + name;
  r.provider = std::move(provider);
  r.name = std::move(name);
  return r;
}

// A runtime with a shared state whose providers' report lists two ollama models.
class StatusServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.start();
    state_ = AppState::create(config::Settings::defaults());
    StatusSnapshot report;
    report.models = {record("ollama", "llama3:latest"), record("ollama", "qwen:7b")};
    report.updated_at = "2025-01-01T00:00:00+00:00";
    replace(report, Stamp::Keep);
  }
  void TearDown() override { rt_.stop(); }

  StatusService& status() { return state_->status; }
  void replace(StatusSnapshot s, Stamp stamp) {
    on_runtime(rt_, [&] { status().replace_provider_snapshot(std::move(s), stamp); });
  }
  std::string start(std::string provider, std::string model, std::string phase = "processing") {
    return on_runtime(rt_, [&] { return status().start_inference(provider, model, phase); });
  }
  void end(const std::string& id) {
    on_runtime(rt_, [&] { status().end_inference(id); });
  }
  StatusSnapshot view() {
    return on_runtime(rt_, [&] { return status().view(); });
  }
  std::shared_ptr<const std::string> view_text() {
    return on_runtime(rt_, [&] { return status().view_text(); });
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

TEST_F(StatusServiceTest, FreshStateHasNoReceiversAndDefaultStatus) {
  auto fresh = AppState::create(config::Settings::defaults());
  EXPECT_FALSE(fresh->status.send_event("x"));
  EXPECT_EQ(fresh->configured_port.load(), 8787u);
  EXPECT_EQ(fresh->bound_port.load(), 8787u);
  StatusSnapshot s = on_runtime(rt_, [&] { return fresh->status.view(); });
  EXPECT_FALSE(s.ollama.enabled);
  EXPECT_TRUE(s.models.empty());
  EXPECT_FALSE(s.updated_at.empty());
  // The first request registered gets sequence number 1.
  on_runtime(rt_, [&] {
    StatusSnapshot report;
    report.models = {record("ollama", "m")};
    fresh->status.replace_provider_snapshot(report, Stamp::Keep);
    fresh->status.start_inference("ollama", "m", "processing");
  });
  s = on_runtime(rt_, [&] { return fresh->status.view(); });
  ASSERT_EQ(s.models[0].active_requests.size(), 1u);
  EXPECT_EQ(s.models[0].active_requests[0].id, "1");
}

TEST_F(StatusServiceTest, StartAndEndPublishMergedSnapshots) {
  auto rx = status().subscribe();
  std::string first = start("ollama", "llama3");
  EXPECT_EQ(first.size(), 36u);
  std::string second = start("ollama", "llama3:latest");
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

  // The merged view shows the requests without sending anything; its time is the last
  // publication's.
  StatusSnapshot v = view();
  EXPECT_EQ(v.models[0].active_requests.size(), 2u);
  EXPECT_EQ(v.updated_at, texts[1]["updated_at"]);
  EXPECT_TRUE(drain(rx).empty());

  end(first);
  end(second);
  texts = drain(rx);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_TRUE(texts[1]["models"][0]["active_requests"].empty());
  EXPECT_FALSE(texts[1]["models"][0]["processing"].get<bool>());  // the ended requests leave no trace
  EXPECT_FALSE(texts[1]["activity"]["any_processing"].get<bool>());

  // Ending an unknown id still publishes.
  end("nope");
  EXPECT_EQ(drain(rx).size(), 1u);
}

TEST_F(StatusServiceTest, EndedActivitiesLeaveNoTraceWhileTheProvidersReportStays) {
  // LM Studio reports a model of its own as loading and processing; Ollama's two are idle.
  StatusSnapshot report = on_runtime(rt_, [&] { return status().provider_snapshot(); });
  ModelRecord busy = record("lmstudio", "phi");
  busy.processing = true;
  busy.loading = true;
  busy.load_percent = 30;
  busy.phase = "generating";
  busy.completion_tokens = 5;
  report.models.push_back(busy);
  report.activity.any_processing = true;
  report.activity.any_loading = true;
  report.activity.total_completion_tokens = 5;
  replace(report, Stamp::Now);
  const StatusSnapshot before = view();

  auto rx = status().subscribe();
  const std::string id = start("ollama", "qwen:7b", "processing");
  on_runtime(rt_, [&] {
    status().update_inference(id, [](InferenceActivity& a) {
      a.phase = "generating";
      a.prompt_tokens = 12;
      a.completion_tokens = 40;
      a.tokens_per_sec = 21.5f;
      a.progress_percent = 60;
    });
    status().begin_load(LoadActivity{"ollama", "llama3:latest", "2025-01-01T00:00:00+00:00", 42});
    status().publish();
  });
  auto texts = drain(rx);
  ASSERT_EQ(texts.size(), 2u);
  const auto& during = texts.back();
  EXPECT_EQ(during["models"][1]["phase"], "generating");
  EXPECT_EQ(during["models"][1]["tokens_per_sec"], 21.5);
  EXPECT_EQ(during["models"][1]["load_percent"], 60.0);
  EXPECT_EQ(during["models"][0]["loading"], true);
  EXPECT_EQ(during["models"][0]["load_percent"], 42.0);
  EXPECT_EQ(during["activity"]["total_prompt_tokens"], 12);
  EXPECT_EQ(during["activity"]["total_completion_tokens"], 45);

  // The request ends, the load fails: the next publication shows the providers' report again.
  on_runtime(rt_, [&] { status().end_load(load_key("ollama", "llama3:latest")); });
  end(id);
  texts = drain(rx);
  ASSERT_EQ(texts.size(), 1u);
  const StatusSnapshot after = view();
  EXPECT_EQ(after.models, before.models);
  EXPECT_EQ(after.activity, before.activity);
  for (const char* key : {"processing", "loading"}) {
    EXPECT_EQ(texts[0]["models"][0][key], false) << key;
    EXPECT_EQ(texts[0]["models"][1][key], false) << key;
    EXPECT_EQ(texts[0]["models"][2][key], true) << key;  // LM Studio's own report stays
  }
  EXPECT_EQ(texts[0]["models"][1]["phase"], "");
  EXPECT_EQ(texts[0]["models"][1]["tokens_per_sec"], 0.0);
  EXPECT_EQ(texts[0]["models"][0]["load_percent"], 0.0);
  EXPECT_EQ(texts[0]["models"][1]["load_percent"], 0.0);
  EXPECT_EQ(texts[0]["activity"]["total_prompt_tokens"], 0);
  EXPECT_EQ(texts[0]["activity"]["total_completion_tokens"], 5);
  EXPECT_EQ(texts[0]["activity"]["any_processing"], true);
  EXPECT_EQ(texts[0]["activity"]["any_loading"], true);

  // The report itself was never merged into.
  const StatusSnapshot stored = on_runtime(rt_, [&] { return status().provider_snapshot(); });
  EXPECT_EQ(stored.models, report.models);
}

TEST_F(StatusServiceTest, TheWrittenViewIsSharedUntilSomethingChanges) {
  auto rx = status().subscribe();
  auto first = view_text();
  EXPECT_EQ(first, view_text());  // no new text without a change
  EXPECT_EQ(*first, json::to_json(view()));
  EXPECT_TRUE(drain(rx).empty());

  // A publication sends the very text that later views give.
  on_runtime(rt_, [&] { status().publish(); });
  runtime::BroadcastResult sent = rx.try_recv();
  ASSERT_TRUE(sent.is_message());
  EXPECT_NE(sent.text, first);
  EXPECT_EQ(sent.text, view_text());

  // A change without a publication: a new text, with the last publication's time.
  const std::string id = start("ollama", "qwen:7b");
  drain(rx);
  auto published = view_text();
  on_runtime(rt_, [&] { status().update_inference(id, [](InferenceActivity& a) { a.completion_tokens = 3; }); });
  auto updated = view_text();
  EXPECT_NE(updated, published);
  EXPECT_EQ(nlohmann::json::parse(*updated)["updated_at"], nlohmann::json::parse(*published)["updated_at"]);
  EXPECT_EQ(nlohmann::json::parse(*updated)["models"][1]["completion_tokens"], 3);
  // An update of a request that has ended changes nothing.
  EXPECT_FALSE(on_runtime(rt_, [&] { return status().update_inference("gone", [](InferenceActivity&) {}); }));
  EXPECT_EQ(updated, view_text());
  EXPECT_TRUE(drain(rx).empty());
}

// With coalescing on, the first change after a quiet gap is published at once (leading
// edge), so a state that is over within the same turn is still seen; what is asked for
// within the gap after it goes out once, when the gap has passed, with every change made
// meanwhile (trailing edge).
TEST_F(StatusServiceTest, CoalescedPublicationsGoOutAtOnceThenOncePerGap) {
  constexpr auto kGap = std::chrono::milliseconds(300);
  runtime::ManualClock clock;
  on_runtime(rt_, [&] { status().coalesce_on(rt_.executor(), kGap, clock); });
  auto rx = status().subscribe();
  clock.advance(kGap);  // quiet since SetUp's publication

  std::string first_state;
  on_runtime(rt_, [&] {
    const std::string first = status().start_inference("ollama", "m0", "processing");
    first_state = *status().view_text();
    for (int i = 1; i < 5; ++i) status().start_inference("ollama", "m" + std::to_string(i), "processing");
    status().end_inference(first);
  });
  std::vector<nlohmann::json> sent = drain(rx);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], nlohmann::json::parse(first_state));

  // The rest waits for the gap to pass, as one publication.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(kGap - std::chrono::milliseconds(1));
  EXPECT_EQ(clock.sleepers(), 1u);  // not due yet: still waiting
  EXPECT_TRUE(drain(rx).empty());
  clock.advance(std::chrono::milliseconds(1));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (sent.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& m : drain(rx)) sent.push_back(std::move(m));
  }
  ASSERT_EQ(sent.size(), 2u) << "the changes within the gap are published once";
  EXPECT_EQ(sent[1], nlohmann::json::parse(*view_text()));
  EXPECT_NE(sent[1], sent[0]);
  view();  // a later turn publishes nothing more
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(clock.sleepers(), 0u);

  // A change a whole gap after the last publication goes out at once again.
  clock.advance(kGap);
  start("ollama", "late");
  EXPECT_EQ(drain(rx).size(), 1u);
}

// A request started "soon" is published at the next turn of the loop, after the rest of the
// turn that started it; one that ends (or is aborted) within that turn is published as started
// first, so it is still seen; any publication in between carries it (nothing twice).
TEST_F(StatusServiceTest, RequestsStartedSoonArePublishedAtTheNextTurnAndNeverMissed) {
  constexpr auto kGap = std::chrono::milliseconds(300);
  runtime::ManualClock clock;
  on_runtime(rt_, [&] { status().coalesce_on(rt_.executor(), kGap, clock); });
  auto rx = status().subscribe();
  const auto wait_for = [&rx](std::size_t n) {
    std::vector<nlohmann::json> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      for (auto& m : drain(rx)) got.push_back(std::move(m));
      if (got.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  };
  // The requests a view shows in flight.
  const auto active = [](const nlohmann::json& view) {
    std::size_t n = 0;
    for (const auto& r : view["models"]) n += r["active_requests"].size();
    return n;
  };

  // Quiet: published at the next turn, not within the turn that started it.
  clock.advance(kGap);
  std::size_t within_turn = 99;
  on_runtime(rt_, [&] {
    status().start_inference_soon("ollama", "llama3", "processing");
    within_turn = drain(rx).size();
  });
  EXPECT_EQ(within_turn, 0u);
  std::vector<nlohmann::json> sent = wait_for(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(active(sent[0]), 1u);

  // Started and ended within one turn: seen as started, then gone when the gap has passed.
  clock.advance(kGap);
  on_runtime(rt_, [&] {
    const std::string id = status().start_inference_soon("ollama", "qwen:7b", "processing");
    status().end_inference(id);
  });
  sent = wait_for(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(active(sent[0]), 2u);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kGap);
  sent = wait_for(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(active(sent[0]), 1u);

  // Likewise when a force-stop ends it.
  clock.advance(kGap);
  on_runtime(rt_, [&] {
    status().start_inference_soon("ollama", "qwen:7b", "processing");
    EXPECT_EQ(status().force_abort_inferences("ollama", "qwen:7b"), 1u);
  });
  sent = wait_for(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(active(sent[0]), 2u);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kGap);
  EXPECT_EQ(wait_for(1).size(), 1u);

  // Another request's end within the turn publishes at once (a change after a quiet gap), and
  // that publication carries the new request: nothing more goes out for it.
  clock.advance(kGap);
  std::string older;
  on_runtime(rt_, [&] { older = status().start_inference("ollama", "qwen:7b", "processing"); });
  EXPECT_EQ(wait_for(1).size(), 1u);
  clock.advance(kGap);
  on_runtime(rt_, [&] {
    status().start_inference_soon("ollama", "qwen:7b", "processing");
    status().end_inference(older);
  });
  sent = wait_for(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(active(sent[0]), 2u);  // the first request and the new one
  view();                          // a later turn
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(clock.sleepers(), 0u);
  // Within the gap, it is left to the trailing publication like any change.
  on_runtime(rt_, [&] {
    const std::string id = status().start_inference_soon("ollama", "qwen:7b", "processing");
    status().end_inference(id);
    within_turn = drain(rx).size();
  });
  EXPECT_EQ(within_turn, 0u);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kGap);
  EXPECT_EQ(wait_for(1).size(), 1u);

  // A publication within the turn carries it: the posted one then sends nothing more.
  clock.advance(kGap);
  on_runtime(rt_, [&] {
    status().start_inference_soon("ollama", "qwen:7b", "processing");
    status().publish();
  });
  sent = wait_for(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(active(sent[0]), 3u);  // with the two started before and still in flight
  view();                          // a later turn
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(StatusServiceTest, ANewReportIsPublishedWithItsOwnTimeOrNow) {
  auto rx = status().subscribe();
  on_runtime(rt_, [&] { status().begin_load(LoadActivity{"ollama", "m", "2025-01-01T00:00:00+00:00", 10}); });
  StatusSnapshot report;
  report.models = {record("ollama", "m")};
  report.updated_at = "2025-02-02T00:00:00+00:00";
  replace(report, Stamp::Keep);
  auto texts = drain(rx);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0]["updated_at"], "2025-02-02T00:00:00+00:00");
  EXPECT_EQ(texts[0]["models"][0]["loading"], true);
  EXPECT_EQ(on_runtime(rt_, [&] { return status().provider_snapshot(); }), report);

  replace(report, Stamp::Now);
  texts = drain(rx);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_NE(texts[0]["updated_at"], "2025-02-02T00:00:00+00:00");
  EXPECT_EQ(view().updated_at, texts[0]["updated_at"]);

  // Loads: ended by key or by provider and model; neither publishes.
  on_runtime(rt_, [&] {
    status().begin_load(LoadActivity{"ollama", "m", "t", 1});
    status().begin_load(LoadActivity{"ollama", "n", "t", 1});
  });
  EXPECT_EQ(on_runtime(rt_, [&] { return status().end_loads_of("ollama", "M"); }), 0u);
  EXPECT_EQ(on_runtime(rt_, [&] { return status().end_loads_of("ollama", "m"); }), 1u);
  EXPECT_TRUE(on_runtime(rt_, [&] { return status().end_load("ollama:n"); }));
  EXPECT_FALSE(on_runtime(rt_, [&] { return status().end_load("ollama:n"); }));
  EXPECT_EQ(on_runtime(rt_, [&] { return status().loads_in_flight(); }), 0u);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_FALSE(status().send_event(""));  // never an empty text
}

TEST_F(StatusServiceTest, ForceAbortStopsEveryTaskOfThatModelOnly) {
  std::vector<runtime::TaskHandle> tasks;
  for (int k = 0; k < 3; ++k) {
    std::string id = start("ollama", "qwen:7b");
    tasks.push_back(sleeper());
    on_runtime(rt_, [&] { status().attach_abort(id, tasks.back().abort_handle()); });
  }
  std::string other = start("ollama", "QWEN:7b");
  auto other_task = sleeper();
  on_runtime(rt_, [&] { status().attach_abort(other, other_task.abort_handle()); });

  auto rx = status().subscribe();
  EXPECT_EQ(on_runtime(rt_, [&] { return status().force_abort_inferences("ollama", "qwen:7b"); }), 3u);
  EXPECT_EQ(drain(rx).size(), 1u);
  for (auto& t : tasks) EXPECT_TRUE(rt_.block_on(t.join()).aborted());
  EXPECT_FALSE(other_task.finished());
  EXPECT_EQ(on_runtime(rt_, [&] { return status().inferences_in_flight(); }), 1u);

  EXPECT_EQ(on_runtime(rt_, [&] { return status().force_abort_inferences("ollama", "qwen:7b"); }), 0u);
  EXPECT_TRUE(drain(rx).empty());
  other_task.abort();
}

TEST_F(StatusServiceTest, HandleArrivingAfterTheEndAbortsAtOnce) {
  std::string id = start("ollama", "llama3");
  end(id);
  auto task = sleeper();
  on_runtime(rt_, [&] { status().attach_abort(id, task.abort_handle()); });
  EXPECT_TRUE(rt_.block_on(task.join()).aborted());
  EXPECT_FALSE(on_runtime(rt_, [&] { return status().has_abort_handle(id); }));

  // Ending a request forgets its handle without aborting the task.
  std::string running = start("ollama", "llama3");
  auto kept = sleeper();
  on_runtime(rt_, [&] { status().attach_abort(running, kept.abort_handle()); });
  end(running);
  EXPECT_FALSE(on_runtime(rt_, [&] { return status().has_abort_handle(running); }));
  EXPECT_FALSE(kept.finished());
  kept.abort();
}

}  // namespace
}  // namespace lumivane::state
