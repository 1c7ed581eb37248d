// The download routes: POST /api/models/pull and GET /api/models/pull/{id} through the model
// router over scripted providers, and a whole job as a dashboard sees it over the live channel
// of a running server (no poller runs there, so every snapshot seen is the job task's).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/models_routes.hpp"
#include "api/pull_routes.hpp"
#include "api/ws.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "harness/server_fixture.hpp"
#include "json/reader.hpp"

namespace lumivane::api::testing {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::FakePeer;
using lumivane::testing::on_runtime;
using lumivane::testing::websocket_request;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Starts downloads and follows them to their end, once by calling the handlers directly
// (`PullRoutes`) and once through a server with a websocket client (`PullLive`). In the first
// fixture a test fills `settings`, calls `create`, gets a job id from `start` and hands it to
// `finished`, which polls the status route and then waits for the job's snapshot. Broadcast texts
// come in two kinds, told apart by `job_id`: job texts carry it and status snapshots do not. Both
// fixtures rely on that difference to know when a job is completely over.
config::CustomProvider custom(std::string id, std::string url, config::CustomApiType type, bool enabled = true,
                              std::optional<std::string> token = std::nullopt) {
  config::CustomProvider c;
  c.id = id;
  c.name = "My " + id;
  c.url = std::move(url);
  c.api_type = type;
  c.enabled = enabled;
  c.token = std::move(token);
  return c;
}

class PullRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    settings.ollama_url = ollama.url() + "/";
    // Both built-in providers are off, which does not stop a pull that names `ollama`: the switch
    // does not gate downloads.
    settings.ollama_enabled = false;
    settings.lmstudio_enabled = false;
  }
  void TearDown() override { rt.stop(); }

  // Call this after `settings` is complete and before the first request. It subscribes at once, so
  // the receiver is in place before any job can send a text.
  void create() {
    state = state::AppState::create(settings);
    live = on_runtime(rt, [&] { return std::make_shared<runtime::BroadcastReceiver>(state->status.subscribe()); });
  }

  web::Response call(std::string method, std::string target, std::string body = {}) {
    web::Headers headers;
    if (!body.empty()) headers.set("Content-Type", "application/json");
    web::Request req = web::Request::make(std::move(method), std::move(target), std::move(headers), std::move(body));
    // The two routes are bound by hand so that the download route can be given its own options.
    // The short LM Studio poll interval keeps jobs that wait for a download status from slowing
    // the tests. The router is new for each call, but jobs live in `state`, so a later call finds
    // what an earlier one started.
    web::Router r;
    registry::pull::PullOptions options;
    options.limits.lmstudio_poll = 1ms;
    r.post("/api/models/pull", web::bind(state, [options](state::SharedState s, web::Request q) {
             return pull_routes::start_pull_with(options, std::move(s), std::move(q));
           }));
    r.get("/api/models/pull/{id}", web::bind(state, pull_routes::pull_status));
    return rt.block_on(r.into_handler()(std::move(req)));
  }
  // Returns as soon as the route has answered, while the job may still be running. A reply that is
  // not JSON or has no `job_id` throws here, which ends the test.
  std::string start(const std::string& body) {
    web::Response reply = call("POST", "/api/models/pull", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body).at("job_id").get<std::string>();
  }
  // The job once it has ended and its task has sent its status snapshot (snapshots are
  // counted across calls, one per ended job).
  state::PullJob finished(const std::string& id) {
    // With 2 ms between tries, this gives a job at least 4 seconds to end.
    for (int i = 0; i < 2000; ++i) {
      const state::PullJob job = json::read_text<state::PullJob>(call("GET", "/api/models/pull/" + id).body);
      if (job.status == "completed" || job.status == "error") {
        // The final job status can be readable before the snapshot has been sent, hence the second
        // wait. `ended_` is the number of snapshots to reach: for the third job it is 3. Call this
        // once per job, because a repeated call would raise the target without another snapshot to
        // meet it.
        ++ended_;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (count_snapshots() < ended_ && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(2ms);
        // More than `ended_` is allowed, since with two jobs running the other one's snapshot may
        // already have been counted.
        EXPECT_GE(snapshots_, ended_);
        return job;
      }
      std::this_thread::sleep_for(2ms);
    }
    // The test goes on with a default job after this failure, so the checks that follow may fail
    // too.
    ADD_FAILURE() << "job " << id << " did not end";
    return {};
  }
  // Status snapshots (texts without `job_id`) sent so far.
  std::size_t count_snapshots() {
    // Drains the receiver and adds to the running total, so texts read here are gone for later
    // callers. The search covers the whole text: a snapshot with `"job_id"` anywhere in it would
    // not be counted.
    snapshots_ += on_runtime(rt, [&] {
      std::size_t n = 0;
      for (runtime::BroadcastResult r = live->try_recv(); r.is_message(); r = live->try_recv())
        if (r.text->find("\"job_id\"") == std::string::npos) ++n;
      return n;
    });
    return snapshots_;
  }
  // Counts both kinds of text. It reads from the same receiver as `count_snapshots` without
  // updating `snapshots_`, so using it between jobs would make `finished` miss snapshots.
  std::size_t texts_sent() {
    return on_runtime(rt, [&] {
      std::size_t n = 0;
      for (runtime::BroadcastResult r = live->try_recv(); r.is_message(); r = live->try_recv()) ++n;
      return n;
    });
  }

  FakePeer ollama;
  FakePeer other;
  runtime::Runtime rt;
  config::Settings settings;
  state::SharedState state;
  std::shared_ptr<runtime::BroadcastReceiver> live;
  std::size_t ended_ = 0;
  std::size_t snapshots_ = 0;
};

TEST_F(PullRoutes, RefusedTargetsCreateNoJob) {
  std::string url = other.url();
  // Puts credentials right after the `//` of the URL, and the provider below also gets two
  // trailing slashes. The expected error text contains the bare `other.url()`, so neither may show
  // up in the message.
  url.insert(url.find("//") + 2, "user:secret@");
  settings.custom_providers = {custom("x", "http://127.0.0.1:1", config::CustomApiType::Ollama, false),
                               custom("plain", url + "//", config::CustomApiType::Auto)};
  create();
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // A disabled custom provider is refused in the same words as one that does not exist, and the
  // built-in name is case-sensitive. The column in the 422 texts is that of the closing brace:
  // `{"name":"tiny"}` has 15 characters and `{}` has 2.
  const std::vector<Case> cases = {
      {R"({"provider":"x","name":"tiny"})", 502, "Unknown provider: x"},
      {R"({"provider":"Ollama","name":"tiny"})", 502, "Unknown provider: Ollama"},
      {R"({"provider":"plain","name":"tiny","filename":null})", 502,
       "My plain does not support downloads (no Ollama or LM Studio native API at " + other.url() + ")"},
      {R"({"name":"tiny"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `provider` at line 1 column 15"},
      {R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `provider` at line 1 column 2"},
  };
  for (const Case& c : cases) {
    web::Response reply = call("POST", "/api/models/pull", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.text);
  }
  // "auto" was probed as Ollama, then as LM Studio; nothing was recorded or sent.
  EXPECT_EQ(other.count("GET", "/api/tags"), 1u);
  EXPECT_EQ(other.count("GET", "/api/v1/models"), 1u);
  // Refusal comes before anything is recorded, so a refused request leaves no job id to ask about.
  EXPECT_EQ(on_runtime(rt, [&] { return state->pull_jobs.size(); }), 0u);
  EXPECT_EQ(texts_sent(), 0u);
  web::Response unknown = call("GET", "/api/models/pull/pull-ollama-1");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
}

TEST_F(PullRoutes, OllamaJobsRunWhileOllamaIsSwitchedOff) {
  ollama.on("POST", "/api/pull")
      .stream({"{\"status\":\"pulling\",\"total\":4,\"completed\":1}\n", "{\"status\":\"success\"}\n"});
  create();
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // An Ollama job uses only the name: `filename` does not end up in `model`, and the unknown field
  // `extra` is accepted.
  const std::string id = start(R"({"provider":"ollama","name":"tiny","filename":"ignored.gguf","extra":1})");
  EXPECT_THAT(id, MatchesRegex("pull-ollama-[0-9]+"));
  // `pull-ollama-` is 12 characters long, so the rest is the number. It is at least the epoch time
  // in milliseconds taken before the request.
  EXPECT_GE(std::stoll(id.substr(12)), before);

  const state::PullJob job = finished(id);
  EXPECT_EQ(job.job_id, id);
  EXPECT_EQ(job.provider, "ollama");
  EXPECT_EQ(job.model, "tiny");
  EXPECT_EQ(job.status, "completed");
  // The last progress line said 1 of 4, which is 25 percent; success lifts it to 100. The total of
  // 4 is kept although the success line carries none.
  EXPECT_EQ(job.percent, 100.0f);
  EXPECT_EQ(job.total_bytes, 4u);
  EXPECT_EQ(ollama.count("POST", "/api/pull"), 1u);

  // A second job of the same kind gets an id of its own; a failed one stays readable.
  ollama.on("POST", "/api/pull").json(404, R"({"error":"no such model"})");
  // Two starts in a row can fall within the same millisecond, so a plain timestamp would not be
  // enough to keep these ids apart.
  const std::string second = start(R"({"provider":"ollama","name":"nope"})");
  const std::string third = start(R"({"provider":"ollama","name":"nope"})");
  EXPECT_NE(second, id);
  EXPECT_NE(second, third);
  const state::PullJob failed = finished(second);
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.error, R"(Ollama pull failed: 404 Not Found {"error":"no such model"})");
  finished(third);
  // Ended jobs stay in the table, failed ones included.
  EXPECT_EQ(on_runtime(rt, [&] { return state->pull_jobs.size(); }), 3u);
  EXPECT_EQ(count_snapshots(), 3u);  // one per job
}

TEST_F(PullRoutes, CustomProvidersPullThroughTheirNativeApi) {
  // An "openai" provider serving LM Studio's model list: an LM Studio job with its own token.
  other.on("GET", "/api/v1/models").json(200, R"({"models":[{"key":"a"}]})");
  // The `7` answered here becomes the last part of the status path that the job then polls.
  other.on("POST", "/api/v1/models/download").json(200, R"({"job_id":"7"})");
  other.on("GET", "/api/v1/models/download/status/7").json(200, R"({"status":"completed"})");
  // An Ollama-type provider: an Ollama job.
  FakePeer custom_ollama;
  custom_ollama.on("POST", "/api/pull").json(200, "{\"status\":\"success\"}\n");
  // The built-in token is set only to show that it is not used: the custom provider's ` tok ` is
  // sent, trimmed, as `Bearer tok`.
  settings.lmstudio_token = "builtin-token";
  settings.custom_providers = {custom("lm", other.url() + "/", config::CustomApiType::Openai, true, " tok "),
                               custom("box", custom_ollama.url(), config::CustomApiType::Ollama, true, "otok")};
  create();

  const std::string lm = start(R"({"provider":"lm","name":"org/repo-GGUF/","filename":"repo-Q4_K_M.gguf"})");
  // The id names the kind of API that was found, while the job's `provider` field keeps the
  // configured id `lm`.
  EXPECT_THAT(lm, StartsWith("pull-lmstudio-"));
  state::PullJob job = finished(lm);
  EXPECT_EQ(job.provider, "lm");
  // The name ended in a slash, yet just one separates it from the file name.
  EXPECT_EQ(job.model, "org/repo-GGUF/repo-Q4_K_M.gguf");
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(other.last("/api/v1/models/download")->header("Authorization"), "Bearer tok");
  EXPECT_EQ(other.count("GET", "/api/tags"), 0u);       // "openai" skips the Ollama probe
  EXPECT_EQ(other.count("GET", "/api/v1/models"), 2u);  // once by the route, once by the task

  const std::string box = start(R"({"provider":"box","name":"tiny"})");
  EXPECT_THAT(box, StartsWith("pull-ollama-"));
  job = finished(box);
  EXPECT_EQ(job.provider, "box");
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(custom_ollama.last("/api/pull")->header("Authorization"), "Bearer otok");
}

// ---- over the live channel --------------------------------------------------------------------

class PullLive : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // The settings have to be in place before `start_server` below.
    settings.ollama_url = ollama.url();
    settings.lmstudio_enabled = false;
    StartHooks hooks;
    hooks.ws_handler = ws::ws_handler;
    start_server(std::move(hooks));
  }

  std::unique_ptr<RawConnection> connect() {
    auto c = std::make_unique<RawConnection>("127.0.0.1", port);
    EXPECT_TRUE(c->send(websocket_request("/api/ws")));
    auto res = c->read_response();
    EXPECT_TRUE(res && res->status == 101);
    // It must be read away here, or `job_texts_then_snapshot` would take it for the end of the
    // first job.
    EXPECT_TRUE(c->read_frame());  // the snapshot on connecting
    return c;
  }

  std::optional<RawResponse> post(std::string_view body) {
    return request("POST", "/api/models/pull", {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}}, body);
  }

  // The statuses of the job texts up to the first snapshot, then "snapshot" (its text in
  // `snapshot`).
  std::vector<std::string> job_texts_then_snapshot(RawConnection& c, const std::string& id,
                                                   std::string* snapshot = nullptr) {
    std::vector<std::string> seen;
    // The limit keeps a stream of job texts without a snapshot from looping forever. If the limit
    // is reached or no frame comes, the returned list lacks its final `snapshot` and the caller's
    // comparison fails.
    for (int i = 0; i < 100; ++i) {
      auto frame = c.read_frame();
      if (!frame) break;
      const nlohmann::json text = nlohmann::json::parse(frame->payload);
      if (!text.contains("job_id")) {
        EXPECT_TRUE(text.contains("ollama") && text.contains("models")) << frame->payload;
        seen.push_back("snapshot");
        // The raw payload is kept, not the parsed value, so that it can be compared character by
        // character with the status route's body.
        if (snapshot) *snapshot = frame->payload;
        break;
      }
      EXPECT_EQ(text["job_id"], id);
      seen.push_back(text["status"].get<std::string>());
    }
    return seen;
  }

  FakePeer ollama;
};

TEST_F(PullLive, ADashboardSeesEveryChangeThenOneSnapshot) {
  ollama.on("POST", "/api/pull")
      .stream({"{\"status\":\"pulling manifest\"}\n", "{\"status\":\"pulling\",\"total\":10,\"completed\":5}\n",
               "{\"status\":\"success\"}\n"},
              5ms);
  // Connecting before the request is what makes the early `pending` text visible.
  auto ws = connect();
  auto reply = post(R"({"provider":"ollama","name":"tiny"})");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  const std::string id = nlohmann::json::parse(reply->body).at("job_id");
  EXPECT_THAT(reply->body, MatchesRegex(R"(\{"job_id":"pull-ollama-[0-9]+"\})"));

  std::string snapshot;
  // The failed job at the end of this test gets one `downloading` without a single stream line,
  // which leaves two here for the two pulling lines. Success then shows as `completed` twice, and
  // the snapshot follows the last job text.
  EXPECT_EQ(job_texts_then_snapshot(*ws, id, &snapshot),
            (std::vector<std::string>{"pending", "downloading", "downloading", "downloading", "completed", "completed",
                                      "snapshot"}));
  // Nothing after the snapshot: the next frame is a text sent now.
  const std::string marker = R"({"marker":"after the snapshot"})";
  ASSERT_TRUE(state->status.send_event(marker));
  auto next = ws->read_frame();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, marker);
  // The snapshot sent is the one stored: the status route answers it as it is.
  auto stored = get("/api/status");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, snapshot);
  EXPECT_FALSE(nlohmann::json::parse(snapshot)["ollama"]["connected"]);  // a fresh refresh: /api/tags is 404

  auto status = get("/api/models/pull/" + id);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  const auto job = nlohmann::json::parse(status->body);
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["percent"], 100);
  EXPECT_EQ(job["message"], "success");
  EXPECT_EQ(job["error"], nullptr);
  // Order is checked on the raw body because `nlohmann::json` sorts object keys when parsing.
  // Position 1 is directly after the opening brace.
  EXPECT_EQ(status->body.find("\"job_id\""), 1u);  // written in the record's order
  EXPECT_LT(status->body.find("\"error\""), status->body.find("\"updated_at\""));

  auto unknown = get("/api/models/pull/pull-ollama-0");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "");

  // A failed job ends with "error" and its snapshot just the same.
  ollama.on("POST", "/api/pull").json(500, "boom");
  reply = post(R"({"provider":"ollama","name":"tiny"})");
  ASSERT_TRUE(reply && reply->status == 200);
  const std::string failed = nlohmann::json::parse(reply->body).at("job_id");
  // The same connection can be used again because everything up to the marker has been read, so
  // the next frame belongs to this job.
  EXPECT_EQ(job_texts_then_snapshot(*ws, failed),
            (std::vector<std::string>{"pending", "downloading", "error", "snapshot"}));
  status = get("/api/models/pull/" + failed);
  ASSERT_TRUE(status);
  EXPECT_EQ(nlohmann::json::parse(status->body)["error"], "Ollama pull failed: 500 Internal Server Error boom");
}

}  // namespace
}  // namespace lumivane::api::testing
