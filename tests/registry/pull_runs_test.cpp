// The provider runs of download jobs against scripted Ollama and LM Studio servers: what they
// send, every job update they broadcast, how they end, and their stall limits on a manual
// clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "adapters/lmstudio/adapter.hpp"
#include "adapters/ollama/adapter.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "json/reader.hpp"
#include "registry/endpoints.hpp"
#include "registry/pull/jobs.hpp"
#include "registry/pull/lmstudio_pull.hpp"
#include "registry/pull/ollama_pull.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "state/app_state.hpp"

namespace lumivane::registry::pull {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::FakePeer;
using lumivane::testing::on_runtime;
using lumivane::testing::RecordedRequest;
using lumivane::testing::Reply;
using ::testing::StartsWith;

// The downloads of the built-in providers.
const adapters::NativePull kOllamaPull = *adapters::ollama::OllamaAdapter::built_in(config::Settings{})->native_pull();
const adapters::NativePull kLmStudioPull =
    *adapters::lmstudio::LmStudioAdapter::built_in(config::Settings{})->native_pull();

// A job's figures as broadcast.
struct Seen {
  std::string status;
  std::uint64_t total;
  std::uint64_t downloaded;
  float percent;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.status << ", " << s.total << ", " << s.downloaded << ", " << s.percent << "}";
}

// Fixture with one job "j", a scripted server and a live subscription to the status broadcasts.
// The runs execute on rt, so the tests reach the shared state through on_runtime and not directly
// from the test thread.
class PullRuns : public ::testing::Test {
 protected:
  // The runtime has to be started before on_runtime is used, and the subscription has to exist
  // before a run starts, or its first updates would be missed.
  void SetUp() override {
    rt.start();
    state = state::AppState::create(config::Settings{});
    live = on_runtime(rt, [&] { return std::make_shared<runtime::BroadcastReceiver>(state->status.subscribe()); });
    on_runtime(rt, [&] {
      state::PullJob job;
      job.job_id = "j";
      job.status = "pending";
      state->pull_jobs.insert(job);
    });
  }
  // Stopped before the members go: they are destroyed in reverse order, so live and state would
  // otherwise be gone while rt was still running.
  void TearDown() override { rt.stop(); }

  state::PullJob job() {
    return *on_runtime(rt, [&] { return state->pull_jobs.find("j"); });
  }
  // Every job text broadcast since the last call.
  std::vector<state::PullJob> sent() {
    // Takes what is queued without waiting and stops at the first result that is not a message.
    // Call it after the run has ended to get the full list.
    return on_runtime(rt, [&] {
      std::vector<state::PullJob> jobs;
      for (runtime::BroadcastResult r = live->try_recv(); r.is_message(); r = live->try_recv())
        jobs.push_back(json::read_text<state::PullJob>(*r.text));
      return jobs;
    });
  }
  // Drains the same queue as sent(), so an update returned by one call is gone for the next.
  std::vector<Seen> seen() {
    std::vector<Seen> out;
    for (const state::PullJob& j : sent()) out.push_back({j.status, j.total_bytes, j.downloaded_bytes, j.percent});
    return out;
  }

  support::Result<void> ollama_run(std::optional<std::string> token = std::nullopt) {
    return rt.block_on(run_ollama_pull(state, "j", kOllamaPull, peer.url(), std::move(token), "tiny"));
  }
  support::Result<void> lmstudio_run(Limits limits, std::string name = "acme/tiny-7b-gguf",
                                     std::optional<std::string> filename = "tiny.Q4_K_M.gguf") {
    // This helper uses the real clock, so the limits passed in need a short poll interval. The
    // default name and file give the quantization Q4_K_M.
    http::Headers headers{{"Authorization", "Bearer t"}};
    return rt.block_on(run_lmstudio_pull(state, "j", kLmStudioPull, peer.url(), headers, std::move(name),
                                         std::move(filename), runtime::system_clock(), limits));
  }

  // Runs `run` on the runtime while moving `clock` on by `step` whenever the run sleeps on it,
  // at most `max_steps` times; `steps` counts the moves.
  support::Result<void> drive(runtime::ManualClock& clock, boost::asio::awaitable<support::Result<void>> run,
                              runtime::Clock::duration step, int max_steps, int& steps) {
    // Spawned rather than blocked on, because this thread has to move the clock while the run
    // waits.
    runtime::ValueTaskHandle<support::Result<void>> task = runtime::spawn(rt.executor(), std::move(run));
    steps = 0;
    while (!task.finished() && steps < max_steps) {
      // The wait is bounded in real time so that the loop can notice a run that ended without
      // sleeping again. A timeout moves nothing and is not counted, so slow requests do not use up
      // steps.
      if (clock.wait_for_sleepers(1, 20ms)) {
        clock.advance(step);
        ++steps;
      }
    }
    // A run still going after max_steps would make the wait below hang.
    if (!task.finished()) task.abort();
    return rt.block_on(task.result());
  }

  FakePeer peer;
  runtime::Runtime rt;
  state::SharedState state;
  std::shared_ptr<runtime::BroadcastReceiver> live;
};

// ---- Ollama ---------------------------------------------------------------------------------

TEST_F(PullRuns, OllamaProgressReachesTheJobLineByLine) {
  // The chunks cut "completed" in two, add a blank line and leave the last line without a line
  // feed, so the run has to join, skip and flush.
  peer.on("POST", "/api/pull")
      .stream(
          {"{\"status\":\"pulling manifest\"}\n{\"status\":\"pulling a\",\"total\":1000,\"comp", "leted\":250}\r\n\n",
           "{\"status\":\"verifying\",\"total\":1000,\"completed\":1000}\n", "{\"status\":\"success\"}"},
          5ms);
  ASSERT_TRUE(ollama_run(" tok "));

  const RecordedRequest req = *peer.last("/api/pull");
  EXPECT_EQ(req.body, R"({"name":"tiny","stream":true})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  // Four lines make six updates: the run sends one of its own at the start and one more after the
  // body has ended with success. The line split between chunks yields 250 of 1000, so 25.
  EXPECT_EQ(seen(), (std::vector<Seen>{{"downloading", 0, 0, 0},
                                       {"downloading", 0, 0, 0},
                                       {"downloading", 1000, 250, 25},
                                       {"downloading", 1000, 1000, 100},
                                       {"completed", 1000, 1000, 100},
                                       {"completed", 1000, 1000, 100}}));
  const state::PullJob j = job();
  EXPECT_EQ(j.message, "success");
  EXPECT_FALSE(j.error);  // the job task sets it, not the run
}

TEST_F(PullRuns, OllamaFailures) {
  struct Case {
    const char* name;
    Reply reply;
    std::string failure;
  };
  auto stream = [](std::vector<std::string> chunks) {
    Reply r = Reply::text(200, "");
    r.chunks = std::move(chunks);
    return r;
  };
  // A success line counts only once the body has ended without an error, so "disk full" after it
  // still fails the run. "Success" with a capital does not count, and a body that just ends is a
  // failure too.
  const std::vector<Case> cases = {
      {"not found", Reply::json(404, R"({"error":"pull model manifest: file does not exist"})"),
       R"(Ollama pull failed: 404 Not Found {"error":"pull model manifest: file does not exist"})"},
      {"empty body", Reply::text(200, ""), std::string(kOllamaEndedWithoutSuccess)},
      {"no success line", stream({"{\"status\":\"pulling\"}\n", "{\"status\":\"Success\"}\n"}),
       std::string(kOllamaEndedWithoutSuccess)},
      {"error after success", stream({"{\"status\":\"success\"}\n", "{\"error\":\"disk full\"}\n"}), "disk full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.on("POST", "/api/pull").reply(c.reply);
    support::Result<void> r = ollama_run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.failure);
  }
  // No header without a usable token.
  EXPECT_FALSE(peer.last("/api/pull")->has_header("Authorization"));

  support::Result<void> refused = rt.block_on(
      run_ollama_pull(state, "j", kOllamaPull, "http://127.0.0.1:" + std::to_string(lumivane::testing::closed_port()),
                      std::nullopt, "tiny"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("error sending request for url"));
}

TEST_F(PullRuns, OllamaSilenceLimitBeforeAndBetweenPieces) {
  // Time moves by advance() alone, so ten minutes pass at once and the limit can be tested to the
  // second.
  runtime::ManualClock clock;
  // Silent before answering: the run fails once the limit has passed, not before.
  peer.on("POST", "/api/pull").silent();
  runtime::ValueTaskHandle<support::Result<void>> task =
      runtime::spawn(rt.executor(), run_ollama_pull(state, "j", kOllamaPull, peer.url(), std::nullopt, "tiny", clock));
  // The run must already be asleep on the clock. If the clock moved earlier, there would be no
  // sleep to bring due, and the limit would be counted from the later time.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9min + 59s);
  // The limit is not due: its sleep is still waiting on the clock (a due one leaves it at once).
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(task.finished());
  clock.advance(1s);
  support::Result<void> r = rt.block_on(task.result());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ollama pull stalled: no data for 10 minutes");

  // Silent after a first piece.
  peer.on("POST", "/api/pull").stream({"{\"status\":\"a\"}\n", "{\"status\":\"b\"}\n"}, 1h);
  task =
      runtime::spawn(rt.executor(), run_ollama_pull(state, "j", kOllamaPull, peer.url(), std::nullopt, "tiny", clock));
  // The second piece is an hour of real time away. Waiting until "a" is in the job makes sure the
  // first piece has been handled, so the next limit is the one between pieces.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (job().message != "a" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(job().message, "a");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10min);
  r = rt.block_on(task.result());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Ollama pull stalled: no data for 10 minutes");
}

// ---- LM Studio ------------------------------------------------------------------------------

constexpr Limits kQuickPolls{1ms, std::chrono::minutes{30}, std::chrono::minutes{2}, std::chrono::minutes{10}};

// Scripted status answers, one per poll; the last one repeats.
void script_status(FakePeer& peer, std::string path, std::vector<Reply> replies) {
  // Shared with the handler, which outlives this call, and atomic so that requests handled on
  // different threads still get different numbers.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  peer.on("GET", std::move(path)).handle([replies, next](const RecordedRequest&) {
    const std::size_t n = next->fetch_add(1);
    // The list of answers must not be empty, or size() - 1 would wrap round.
    return replies[std::min(n, replies.size() - 1)];
  });
}

TEST_F(PullRuns, LmStudioStatusAnswersReachTheJob) {
  // The space and the slash in the job id have to be escaped in the status path, or the slash
  // would split it into two segments.
  peer.on("POST", "/api/v1/models/download").json(200, R"({"job_id":"dl 1/x","total_size_bytes":5000})");
  script_status(peer, "/api/v1/models/download/status/dl%201%2Fx",
                {Reply::json(200, R"({"status":"downloading","total_size_bytes":1000,"downloaded_bytes":250})"),
                 Reply::json(200, R"({"status":"paused"})"), Reply::json(200, R"({"unknown":1})"),
                 Reply::json(500, R"({"status":"failed"})"), Reply::text(200, "not json"),
                 Reply::json(200, R"({"status":"completed"})")});
  ASSERT_TRUE(lmstudio_run(kQuickPolls));

  const RecordedRequest start = *peer.last("/api/v1/models/download");
  EXPECT_EQ(start.body,
            R"({"model":")" + registry::endpoints().hf_base_url + R"(/acme/tiny-7b-gguf","quantization":"Q4_K_M"})");
  EXPECT_EQ(start.header("Content-Type"), "application/json");
  EXPECT_EQ(start.header("Authorization"), "Bearer t");
  EXPECT_EQ(peer.last("/api/v1/models/download/status/dl%201%2Fx")->header("Authorization"), "Bearer t");
  // The start reply gives the total 5000, and the first answer replaces it. "paused" carries no
  // bytes, so downloaded falls to 0 while total and percent stay; the answer without a known
  // member does the same with an empty status. The 500 and the unreadable text cause no update,
  // not even for the "failed" inside the 500, and completed does not raise the percentage to 100.
  EXPECT_EQ(seen(), (std::vector<Seen>{{"downloading", 0, 0, 0},
                                       {"downloading", 5000, 0, 0},
                                       {"downloading", 1000, 250, 25},
                                       {"paused", 1000, 0, 25},
                                       {"", 1000, 0, 25},
                                       {"completed", 1000, 0, 25}}));
  EXPECT_FALSE(job().message);
}

TEST_F(PullRuns, LmStudioEndings) {
  struct Case {
    const char* name;
    Reply start;
    std::vector<Reply> statuses;
    std::optional<std::string> failure;  // none: success
    Seen last;
    // Exact number of status requests, which also shows that polling stops at the ending.
    std::size_t polls;
  };
  // already_downloaded ends the run without a poll and sets 100 percent, unlike a completed
  // status, which leaves the percentage alone. A failed status is written to the job with its
  // figures, 5 of 10 giving 50, before the run fails.
  const std::vector<Case> cases = {
      {"no job id",
       Reply::json(200, R"({"total_size_bytes":5})"),
       {},
       std::string(kLmNoJobId),
       {"downloading", 0, 0, 0},
       0},
      {"already downloaded",
       Reply::json(200, R"({"status":"already_downloaded"})"),
       {},
       std::nullopt,
       {"completed", 0, 0, 100},
       0},
      {"refused",
       Reply::text(404, "Not here"),
       {},
       "LM Studio download failed: 404 Not Found Not here (download API may be unavailable in this LM Studio version)",
       {"downloading", 0, 0, 0},
       0},
      {"start not json", Reply::json(200, "{"), {}, std::nullopt, {"downloading", 0, 0, 0}, 0},
      {"failed without error",
       Reply::json(200, R"({"job_id":"a"})"),
       {Reply::json(200, R"({"status":"failed","total_size_bytes":10,"downloaded_bytes":5})")},
       std::string(kLmDownloadFailed),
       {"failed", 10, 5, 50},
       1},
      {"error with its text",
       Reply::json(200, R"({"job_id":"a"})"),
       {Reply::json(200, R"({"status":"error","error":"no space"})")},
       "no space",
       {"error", 0, 0, 0},
       1},
      {"500 three times",
       Reply::json(200, R"({"job_id":"a"})"),
       {Reply::text(500, "x"), Reply::text(500, "x"), Reply::text(500, "x"),
        Reply::json(200, R"({"status":"completed"})")},
       std::nullopt,
       {"completed", 0, 0, 0},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the routes and request counts of the case before; three cases poll the same path.
    peer.reset();
    peer.on("POST", "/api/v1/models/download").reply(c.start);
    if (!c.statuses.empty()) script_status(peer, "/api/v1/models/download/status/a", c.statuses);
    // Inserting under the same id replaces the job, so the case starts from zero figures.
    on_runtime(rt, [&] {
      state::PullJob fresh;
      fresh.job_id = "j";
      state->pull_jobs.insert(fresh);
    });
    sent();
    support::Result<void> r = lmstudio_run(kQuickPolls);
    // This case fails although its failure is unset, because only the start of its message is
    // checked.
    if (std::string(c.name) == "start not json") {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error(), StartsWith("error decoding response body"));
    } else if (c.failure) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.failure);
    } else {
      EXPECT_TRUE(r);
    }
    std::vector<Seen> updates = seen();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.front(), (Seen{"downloading", 0, 0, 0}));
    EXPECT_EQ(updates.back(), c.last);
    EXPECT_EQ(peer.count("GET", "/api/v1/models/download/status/a"), c.polls);
  }
}

TEST_F(PullRuns, LmStudioStallLimits) {
  // One poll a minute, thirty minutes without a change, two minutes without a readable answer.
  const Limits limits{std::chrono::minutes{1}, std::chrono::minutes{30}, std::chrono::minutes{2},
                      std::chrono::minutes{10}};
  peer.on("POST", "/api/v1/models/download").json(200, R"({"job_id":"a"})");
  auto run = [&](runtime::ManualClock& clock) {
    return run_lmstudio_pull(state, "j", kLmStudioPull, peer.url(), http::Headers{}, "acme/tiny", std::nullopt, clock,
                             limits);
  };
  int steps = 0;

  {  // Paused for good: the first answer is a change, thirty minutes without one end it.
    runtime::ManualClock clock;
    script_status(peer, "/api/v1/models/download/status/a", {Reply::json(200, R"({"status":"paused"})")});
    support::Result<void> r = drive(clock, run(clock), 1min, 100, steps);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "LM Studio download stalled (last status: paused)");
    // The run sleeps before it polls: step 1 brings the first answer, and thirty unchanged minutes
    // later is step 31.
    EXPECT_EQ(steps, 31);
  }
  {  // Only 500s: two minutes without a readable answer.
    runtime::ManualClock clock;
    script_status(peer, "/api/v1/models/download/status/a", {Reply::text(500, "lost")});
    support::Result<void> r = drive(clock, run(clock), 1min, 100, steps);
    ASSERT_FALSE(r);
    // No answer was ever read, so the status named is the one the run itself set at the start.
    EXPECT_EQ(r.error(), "LM Studio download stalled (last status: downloading)");
    EXPECT_EQ(steps, 2);
  }
  {  // Slow but moving: bytes change every ten minutes, so an hour of polls goes on to the end.
    runtime::ManualClock clock;
    auto polls = std::make_shared<std::atomic<int>>(0);
    peer.on("GET", "/api/v1/models/download/status/a").handle([polls](const RecordedRequest&) {
      const int n = ++*polls;
      if (n >= 60) return Reply::json(200, R"({"status":"completed"})");
      // Integer division: polls 1 to 9 report 0 bytes, 10 to 19 report 1, so the count changes at
      // every tenth poll, well inside the thirty minutes.
      return Reply::json(200, R"({"status":"downloading","downloaded_bytes":)" + std::to_string(n / 10) + "}");
    });
    support::Result<void> r = drive(clock, run(clock), 1min, 100, steps);
    EXPECT_TRUE(r);
    EXPECT_EQ(steps, 60);
  }
}

}  // namespace
}  // namespace lumivane::registry::pull
