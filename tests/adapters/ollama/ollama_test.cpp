// The Ollama adapter against a scripted fake Ollama on loopback.
#include "adapters/ollama/ollama.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "adapters/ollama/residency.hpp"
#include "config/settings.hpp"
#include "harness/fake_peer.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/status.hpp"

namespace lumivane::adapters {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::closed_port;
using lumivane::testing::FakePeer;
using lumivane::testing::RecordedRequest;
using lumivane::testing::Reply;
using SteadyClock = std::chrono::steady_clock;

// Fixture for the adapter tests. GoogleTest builds a new instance for each test, so recorded
// requests and scripted replies do not carry over from one test to the next. Within one test they
// do, which is why the table-driven tests reset the peer between cases.
class Ollama : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }

  // Blocks the test thread until the coroutine has finished on the runtime and hands back its
  // result, so a test body reads as straight-line code. SetUp has to have started the runtime
  // first.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // The recorded requests as "METHOD path", in the order the peer lists them. Comparing the whole
  // list proves both the order of the calls and that no further call was made.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Declared before the runtime, so it is destroyed after it: members go in reverse order, and the
  // fake server outlives the runtime that talks to it.
  FakePeer peer;
  runtime::Runtime rt;
};

// How a model call ended: success, or its failure text.
using Outcome = support::Result<void>;
// Builds the expected failure as a whole Outcome, so a test can compare result and text in one
// step.
Outcome failed(std::string text) { return support::fail(std::move(text)); }
// Gives nullopt for a success, so a call that wrongly succeeds shows up as a failed comparison and
// error() is not read on a result that holds none.
std::optional<std::string> error_of(const Outcome& r) { return r ? std::nullopt : std::optional(r.error()); }

// An address where connecting is refused at once, so the failure tests need not wait for a time
// limit.
std::string refused_url() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

// The defaults of a load through the management API: model_defaults and the fixed values.
ollama::LoadOptions default_options() { return ollama::LoadOptions{8192, 0.7f, 0.9f, 1.1f, std::nullopt}; }

// A request that fails outright and an answer that is not Ollama's both give false. The client
// lives in the coroutine frame, so it is still there while the streamed body is being read.
boost::asio::awaitable<bool> stream_and_check(std::string url) {
  http::Client client;
  http::Request request;
  request.url = std::move(url);
  auto streamed = co_await client.stream(std::move(request));
  if (!streamed) co_return false;
  co_return co_await ollama::is_ollama_tags_response(std::move(*streamed));
}

// ---- inventory ---------------------------------------------------------------------------

TEST_F(Ollama, UnreachableServerIsReportedAsCannotReach) {
  // A refused connection and a base that is not a URL must end in the same message. The enabled
  // flag differs between the cases because it has to come back unchanged even when the fetch
  // fails.
  const struct {
    std::string base;
    bool enabled;
  } cases[] = {
      {refused_url(), true}, {"localhost:11434", false},  // not a URL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto inv = run(ollama::fetch_at(c.base, "tok", "ollama", c.enabled));
    EXPECT_TRUE(inv.models.empty());
    EXPECT_EQ(inv.status,
              (state::ProviderStatus{false, "Cannot reach Ollama", 0, 0, std::nullopt, c.enabled, std::nullopt}));
  }
}

TEST_F(Ollama, TagsErrorStatusEndsTheFetch) {
  for (int code : {500, 404}) {
    // Clears the requests of the previous code. Without it the exact path list below would hold
    // two entries in the second round.
    peer.reset();
    peer.on("GET", "/api/tags").json(code, R"({"error":"boom"})");
    auto inv = run(ollama::fetch_at(peer.url(), std::nullopt, "ollama", true));
    EXPECT_FALSE(inv.status.connected);
    EXPECT_EQ(inv.status.error, code == 500 ? "Ollama HTTP 500 Internal Server Error" : "Ollama HTTP 404 Not Found");
    // The backend is only named once the tag list has been read, so an error status leaves it
    // empty.
    EXPECT_EQ(inv.status.backend, std::nullopt);
    EXPECT_EQ(paths(), std::vector<std::string>{"GET /api/tags"});
  }
}

TEST_F(Ollama, TagsBodyThatDoesNotReadFailsWithTheDecodingError) {
  // Columns count from 1 and mark where reading stopped. A missing field is reported at the brace
  // closing its object (21), a bad number at its last character (`-1` ends at 32, `1.5` at 33),
  // and a repeated key at its closing quote. The wrong container is reported at column 10, just
  // before its opening brace.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"models":[{"size":1}]})", "error decoding response body: missing field `name` at line 1 column 21"},
      {R"({"models":[{"name":"a","size":-1}]})",
       "error decoding response body: invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {R"({"models":[{"name":"a","size":1.5}]})",
       "error decoding response body: invalid type: floating point `1.5`, expected u64 at line 1 column 33"},
      {R"({"models":[],"models":[]})", "error decoding response body: duplicate field `models` at line 1 column 21"},
      {R"({"models":[{"name":"a","name":"b"}]})",
       "error decoding response body: duplicate field `name` at line 1 column 29"},
      {R"({"models":{}})", "error decoding response body: invalid type: map, expected a sequence at line 1 column 10"},
      {"<html>", "error decoding response body: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    peer.reset();
    peer.on("GET", "/api/tags").json(200, c.body);
    auto inv = run(ollama::fetch_at(peer.url(), std::nullopt, "ollama", true));
    EXPECT_TRUE(inv.models.empty());
    EXPECT_EQ(inv.status.error, c.error);
    // The text was compared one line up, so it is reused here. What this adds is the rest of the
    // record: not connected, both counts zero, no version and no backend.
    EXPECT_EQ(inv.status, (state::ProviderStatus{false, inv.status.error, 0, 0, std::nullopt, true, std::nullopt}));
    // A tag list that does not read ends the fetch: running models and version are not requested.
    EXPECT_EQ(peer.requests().size(), 1u);
  }
}

TEST_F(Ollama, InventoryMapsTagsRunningModelsParametersAndVersion) {
  // Four entries, each for a different path: full details, a null size with empty details, the
  // array form holding name and size, and a second entry for a name already listed.
  peer.on("GET", "/api/tags").json(200, R"({"models":[
      {"name":"llama3:latest","size":4661224676,"digest":"x",
       "details":{"format":"gguf","family":"llama","parameter_size":"8.0B","quantization_level":"Q4_0"}},
      {"name":"qwen2.5:7b-instruct-q4_k_m","size":null,
       "details":{"format":"","family":"","parameter_size":"","quantization_level":""}},
      ["plain:1", 7],
      {"name":"llama3:latest","size":1}
    ]})");
  // llama3:latest is listed twice and the later entry wins, giving 5000 and 8192 instead of 1 and
  // 1. The second model differs from its tag only in letter case, and gone:1 has no tag at all.
  peer.on("GET", "/api/ps").json(200, R"({"models":[
      {"name":"llama3:latest","size_vram":1,"context_length":1},
      {"name":"llama3:latest","size_vram":5000,"expires_at":"2025-01-01T10:00:00Z","context_length":8192},
      {"name":"Qwen2.5:7b-instruct-q4_k_m","size_vram":9},
      {"name":"gone:1"}]})");
  // Bodies are matched as exact text, which also pins how the request is written. The capitalised
  // model falls through to the 404, and a failed answer here must not spoil the inventory. The
  // llama3 text mixes CRLF and LF line ends and has a stop line that is not numeric.
  peer.on("POST", "/api/show").handle([](const RecordedRequest& r) {
    if (r.body == R"({"name":"llama3:latest"})")
      return Reply::json(200, R"({"parameters":"num_ctx 4096\r\ntemperature 0.7\nstop \"<|eot_id|>\"\n"})");
    if (r.body == R"({"name":"gone:1"})") return Reply::json(200, R"({"parameters":"num_ctx 2048"})");
    return Reply::json(404, R"({"error":"not found"})");
  });
  peer.on("GET", "/api/version").json(200, R"({"version":"0.5.7"})");

  // The blanks around the token are deliberate: the header checked below must read "Bearer tok",
  // so the token is trimmed before use.
  auto inv = run(ollama::fetch_at(peer.url(), " tok ", "ollama", true));

  // Both counts are taken over the tag records: 4 includes the repeated tag, and 2 is the two
  // llama3 records, although three different names are running.
  EXPECT_EQ(inv.status,
            (state::ProviderStatus{true, std::nullopt, 4, 2, std::string("0.5.7"), true, std::string("ollama")}));
  ASSERT_EQ(inv.models.size(), 4u);
  // Comparing the dumped text pins field order and number format as well as values. context_length
  // is 8192 from the running list while num_ctx is 4096.0 from the model's parameters; the two are
  // kept apart. The format is upper-cased, from gguf to GGUF.
  EXPECT_EQ(json::to_json(inv.models[0]),
            R"({"id":"ollama:llama3:latest","name":"llama3:latest","provider":"ollama","loaded":true,)"
            R"("loading":false,"load_percent":0.0,"size_bytes":4661224676,"vram_bytes":5000,"context_length":8192,)"
            R"("expires_at":"2025-01-01T10:00:00Z","instance_id":null,"processing":false,"queue_count":0,)"
            R"("prompt_tokens":0,"completion_tokens":0,"tokens_per_sec":0.0,"phase":"",)"
            R"("load_config":{"num_ctx":4096.0,"temperature":0.7},"format":"GGUF","quantization":"Q4_0",)"
            R"("parameter_size":"8.0B","family":"llama","active_requests":[]})");

  // Loaded only by exact name; empty details fall back to the name for the quantisation.
  const auto& qwen = inv.models[1];
  EXPECT_FALSE(qwen.loaded);
  EXPECT_EQ(qwen.size_bytes, 0u);
  EXPECT_EQ(qwen.load_config, std::nullopt);
  EXPECT_EQ(qwen.format, std::nullopt);
  // Taken from the end of the name, q4_k_m, and upper-cased.
  EXPECT_EQ(qwen.quantization, "Q4_K_M");
  EXPECT_EQ(qwen.parameter_size, std::nullopt);
  EXPECT_EQ(qwen.family, std::nullopt);

  // Array form without details.
  const auto& plain = inv.models[2];
  EXPECT_EQ(plain.id, "ollama:plain:1");
  EXPECT_EQ(plain.size_bytes, 7u);
  // The name "plain:1" holds nothing that reads as a quantisation, so the fallback to the name
  // finds nothing either.
  EXPECT_EQ(plain.quantization, std::nullopt);
  EXPECT_EQ(plain.format, std::nullopt);

  // A repeated tag gives a second record with the same runtime data.
  EXPECT_TRUE(inv.models[3].loaded);
  EXPECT_EQ(inv.models[3].size_bytes, 1u);
  EXPECT_EQ(inv.models[3].vram_bytes, 5000u);

  // Every loaded model is asked for its parameters, the version without the token.
  std::vector<std::string> shown;
  for (const auto& r : peer.requests()) {
    EXPECT_EQ(r.header("Authorization"),
              r.path == "/api/version" ? std::nullopt : std::optional<std::string>("Bearer tok"))
        << r.path;
    if (r.path == "/api/show") shown.push_back(r.body);
  }
  // The parameter requests run at the same time and may arrive in any order, so they are sorted
  // before comparing. llama3:latest appears once although it is listed twice as running, and the
  // two names that match no tag are asked for as well.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{R"({"name":"Qwen2.5:7b-instruct-q4_k_m"})", R"({"name":"gone:1"})",
                                             R"({"name":"llama3:latest"})"}));
  EXPECT_EQ(peer.last("/api/show")->header("Content-Type"), "application/json");
}

TEST_F(Ollama, RunningModelsThatDoNotReadLeaveEveryModelUnloaded) {
  // Four ways for the running list to fail: an error status, a context_length of 4294967296 (2^32,
  // one more than 32 unsigned bits can hold), a repeated key, and text that is not JSON. One bad
  // value discards the whole list, not just its entry.
  const std::string bodies[] = {
      R"({"error":"not found"})",
      R"({"models":[{"name":"m:1","size_vram":5,"context_length":4294967296}]})",
      R"({"models":[{"name":"m:1","name":"m:1"}]})",
      "not json",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    peer.reset();
    peer.on("GET", "/api/tags").json(200, R"({"models":[{"name":"m:1","size":3}]})");
    // Only the error object is sent with a 404. The other bodies come with 200, so there it is the
    // reading that fails and not the status.
    peer.on("GET", "/api/ps").json(body.starts_with("{\"error") ? 404 : 200, body);
    peer.on("GET", "/api/version").json(200, R"({"version":"1"})");
    auto inv = run(ollama::fetch_at(peer.url(), std::nullopt, "ollama", true));
    // The tag list alone decides whether the provider counts as connected; losing the running list
    // costs only the runtime data and is not reported as an error.
    EXPECT_TRUE(inv.status.connected);
    EXPECT_EQ(inv.status.error, std::nullopt);
    EXPECT_EQ(inv.status.loaded_count, 0u);
    ASSERT_EQ(inv.models.size(), 1u);
    EXPECT_FALSE(inv.models[0].loaded);
    EXPECT_EQ(inv.models[0].vram_bytes, 0u);
    EXPECT_EQ(inv.models[0].context_length, std::nullopt);
    // With no model known to be loaded there is nothing to ask parameters for.
    EXPECT_EQ(peer.count("/api/show"), 0u);
  }
}

TEST_F(Ollama, BuiltInProviderUsesTheUrlWithoutTrailingSlashesAndNoToken) {
  peer.on("GET", "/api/tags").json(200, R"({"models":[]})");
  // A failing version request leaves the version empty but keeps the provider connected.
  peer.on("GET", "/api/version").status(500);
  config::Settings settings;
  // If the slashes were kept, the requests would go to "///api/tags" and the path list below would
  // not match.
  settings.ollama_url = peer.url() + "//";
  // A disabled provider is still fetched here; the flag is only passed on into the status.
  settings.ollama_enabled = false;
  auto inv = run(ollama::fetch(settings));
  EXPECT_TRUE(inv.models.empty());
  EXPECT_EQ(inv.status, (state::ProviderStatus{true, std::nullopt, 0, 0, std::nullopt, false, std::string("ollama")}));
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/tags", "GET /api/ps", "GET /api/version"}));
  for (const auto& r : peer.requests()) EXPECT_FALSE(r.has_header("Authorization"));
}

// ---- /api/show across passes --------------------------------------------------------------

// The tag list of two models, each with a digest and modified_at.
std::string two_tags(const std::string& a_modified = "2025-01-01T00:00:00Z") {
  // Only the modified_at of a:1 can be changed, so a test can give one model a new version while
  // b:1 keeps its old one.
  return R"({"models":[{"name":"a:1","digest":"da","modified_at":")" + a_modified +
         R"("},{"name":"b:1","digest":"db","modified_at":"2025-01-02T00:00:00Z"}]})";
}

// Fixture for repeated inventory passes. The cache and the read position in the peer's request
// list live as long as the test, so each pass builds on the one before, and shown() tells which
// models that pass really asked about.
class OllamaShows : public Ollama {
 protected:
  void SetUp() override {
    // Still needed in the override: the base version starts the runtime that run() depends on.
    Ollama::SetUp();
    peer.on("GET", "/api/tags").json(200, two_tags());
    peer.on("GET", "/api/ps").json(200, R"({"models":[{"name":"a:1"},{"name":"b:1"}]})");
    peer.on("GET", "/api/version").json(200, R"({"version":"1"})");
    // Answers 1024 for a:1 and 2048 for any other body, which is what the expected value `both`
    // holds in tag order.
    peer.on("POST", "/api/show").handle([](const RecordedRequest& r) {
      return Reply::json(
          200, r.body == R"({"name":"a:1"})" ? R"({"parameters":"num_ctx 1024"})" : R"({"parameters":"num_ctx 2048"})");
    });
  }

  // Hands the same cache to each pass. This is what lets a later pass skip requests an earlier one
  // has already had answered.
  ollama::Inventory pass() {
    return run(ollama::inventory(ollama::Server{peer.url(), std::nullopt}, "ollama", true, &cache));
  }

  // The bodies of the /api/show requests since the last call, sorted.
  std::vector<std::string> shown() {
    // Works through a position in the growing request list instead of clearing the peer. Resetting
    // the peer in between would leave that position beyond the end of the list, and the next call
    // would miss new requests.
    std::vector<std::string> out;
    const auto all = peer.requests();
    for (std::size_t i = seen; i < all.size(); ++i)
      if (all[i].path == "/api/show") out.push_back(all[i].body);
    seen = all.size();
    std::sort(out.begin(), out.end());
    return out;
  }

  // One entry per model in tag order; nullopt stands for a model without a load configuration, so
  // position and absence are both compared.
  static std::vector<std::optional<nlohmann::json>> configs(const ollama::Inventory& inv) {
    std::vector<std::optional<nlohmann::json>> out;
    for (const auto& m : inv.models) out.push_back(m.load_config);
    return out;
  }

  ollama::ShowCache cache;
  std::size_t seen = 0;
  const std::vector<std::optional<nlohmann::json>> both = {nlohmann::json{{"num_ctx", 1024.0}},
                                                           nlohmann::json{{"num_ctx", 2048.0}}};
};

TEST_F(OllamaShows, LoadedModelsAreAskedAtTheSameTime) {
  // Each answer waits (up to 2 s) until a second request is in flight: one after the other, the
  // peak stays 1.
  std::atomic<int> in_flight{0}, peak{0};
  peer.on("POST", "/api/show").handle([&](const RecordedRequest&) {
    const int now = ++in_flight;
    // Raises the peak to `now` unless it is already as high. When another thread changes the peak
    // first, the failed exchange reloads seen_peak and the condition is tested again, so a higher
    // value is not overwritten by a lower one.
    for (int seen_peak = peak.load(); seen_peak < now && !peak.compare_exchange_weak(seen_peak, now);) {
    }
    for (int i = 0; i < 200 && peak.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    --in_flight;
    return Reply::json(200, R"({"parameters":"num_ctx 1"})");
  });
  const auto inv = pass();
  // At least 2 and not exactly 2: what matters is that the requests overlapped, not how many did.
  EXPECT_GE(peak.load(), 2);
  EXPECT_EQ(inv.status.loaded_count, 2u);
  EXPECT_EQ(shown().size(), 2u);
}

TEST_F(OllamaShows, AnUnchangedModelIsNotAskedAgain) {
  EXPECT_EQ(configs(pass()), both);
  EXPECT_EQ(shown(), (std::vector<std::string>{R"({"name":"a:1"})", R"({"name":"b:1"})"}));

  // Same digests and modification times: no /api/show at all, the same records.
  EXPECT_EQ(configs(pass()), both);
  EXPECT_TRUE(shown().empty());

  // A changed modified_at asks again for that model only.
  peer.on("GET", "/api/tags").json(200, two_tags("2025-03-01T00:00:00Z"));
  // The values stay the same because the peer still gives the same answer; a:1 was asked afresh
  // and b:1 came from the cache.
  EXPECT_EQ(configs(pass()), both);
  EXPECT_EQ(shown(), std::vector<std::string>{R"({"name":"a:1"})"});
  // The comma operator finishes the pass before shown() looks at the requests. No request now
  // means that the answer for a:1 was stored under its new modification time.
  EXPECT_TRUE((pass(), shown().empty()));
}

TEST_F(OllamaShows, OnlyDefiniteAnswersAreKept) {
  using Configs = std::vector<std::optional<nlohmann::json>>;
  const std::vector<std::string> a_only = {R"({"name":"a:1"})"};
  // b:1 answers without usable parameters: definite all the same, so it is not asked again.
  // a:1 fails (an error status, then a body that does not read) and is asked on every pass.
  const auto answer_a_with = [this](Reply a_reply) {
    // The reply is captured by value because the handler stays installed after this lambda has
    // returned and its parameter is gone.
    peer.on("POST", "/api/show").handle([a_reply](const RecordedRequest& r) {
      return r.body == R"({"name":"a:1"})" ? a_reply : Reply::json(200, R"({"parameters":"stop \"x\""})");
    });
  };
  answer_a_with(Reply::json(500, R"({"error":"busy"})"));
  // Both read as nullopt for different reasons: a:1 failed, while b:1 answered with a stop line
  // only. Parameters without a numeric line thus count as no configuration. The two cases are told
  // apart only by who is asked in the next pass.
  EXPECT_EQ(configs(pass()), (Configs{std::nullopt, std::nullopt}));
  EXPECT_EQ(shown(), (std::vector<std::string>{R"({"name":"a:1"})", R"({"name":"b:1"})"}));
  EXPECT_EQ(configs(pass()), (Configs{std::nullopt, std::nullopt}));
  EXPECT_EQ(shown(), a_only);
  answer_a_with(Reply::text(200, "not json"));
  pass();
  EXPECT_EQ(shown(), a_only);
  answer_a_with(Reply::json(200, R"({"parameters":"num_ctx 1024"})"));
  // Once a:1 gets a usable answer it is asked this one last time; the pass after that finds both
  // models in the cache.
  EXPECT_EQ(configs(pass()), (Configs{both[0], std::nullopt}));
  EXPECT_EQ(shown(), a_only);
  EXPECT_EQ(configs(pass()), (Configs{both[0], std::nullopt}));
  EXPECT_TRUE(shown().empty());
}

TEST_F(OllamaShows, AModelThatUnloadsLeavesTheCache) {
  pass();
  EXPECT_EQ(cache.size(), 2u);
  peer.on("GET", "/api/ps").json(200, R"({"models":[{"name":"b:1"}]})");
  // a:1 is still tagged, so its record stays, but it is no longer running and therefore has no
  // configuration. Its cache entry goes in the same pass, which the size below confirms.
  EXPECT_EQ(configs(pass()), (std::vector<std::optional<nlohmann::json>>{std::nullopt, both[1]}));
  EXPECT_EQ(cache.size(), 1u);
  // Called for its side effect: it moves the read position past the earlier requests, so that the
  // final check sees only those of the reload.
  shown();
  // Loaded again under the same version: asked again.
  peer.on("GET", "/api/ps").json(200, R"({"models":[{"name":"a:1"},{"name":"b:1"}]})");
  EXPECT_EQ(configs(pass()), both);
  EXPECT_EQ(shown(), std::vector<std::string>{R"({"name":"a:1"})"});
}

// The version keys are read leniently and never change how the tag list reads; a model without a
// usable version is asked on every pass.
TEST_F(OllamaShows, VersionKeysAreReadLeniently) {
  // A version needs a digest and a modified_at that are both strings and occur once. A number, an
  // object, a repeated key or a missing key leaves the model without one. Two records of the same
  // name count as versioned only if they agree: digests "d" and "e" are ambiguous, "d" twice is
  // not. Unlike a repeated `name`, a repeated `digest` does not make the tag list unreadable.
  const struct {
    std::string tags;
    bool cached;  // whether a:1 is still answered from the cache on the second pass
  } cases[] = {
      {R"({"models":[{"name":"a:1","digest":"d","modified_at":"m"}]})", true},
      {R"({"models":[{"name":"a:1","digest":5,"modified_at":"m"}]})", false},
      {R"({"models":[{"name":"a:1","digest":"d","digest":"d","modified_at":"m"}]})", false},
      {R"({"models":[{"name":"a:1","digest":"d"}]})", false},
      {R"({"models":[{"name":"a:1","digest":{"x":[1]},"modified_at":null}]})", false},
      {R"({"models":[["a:1",1,null]]})", false},
      {R"({"models":[{"name":"a:1","digest":"d","modified_at":"m"},{"name":"a:1","digest":"e","modified_at":"m"}]})",
       false},
      {R"({"models":[{"name":"a:1","digest":"d","modified_at":"m"},{"name":"a:1","digest":"d","modified_at":"m"}]})",
       true},
  };
  peer.on("GET", "/api/ps").json(200, R"({"models":[{"name":"a:1"}]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tags);
    // Several cases share the digest "d" and the time "m". With the old cache, the first pass of
    // one case could be answered from the case before it.
    cache = ollama::ShowCache();
    peer.on("GET", "/api/tags").json(200, c.tags);
    const auto first = pass();
    ASSERT_TRUE(first.status.connected) << first.status.error.value_or("");
    EXPECT_EQ(first.models[0].load_config, both[0]);
    // Skips the request of the first pass, which is expected in all cases, so that only the second
    // pass is counted.
    shown();
    const auto second = pass();
    EXPECT_EQ(second.models[0].load_config, both[0]);
    EXPECT_EQ(shown().size(), c.cached ? 0u : 1u);
  }
  // The array form keeps its three elements.
  peer.on("GET", "/api/tags").json(200, R"({"models":[["a:1",1,null,"d"]]})");
  // A fourth element is an error for the whole tag list, so the digest cannot be supplied in array
  // form.
  EXPECT_FALSE(pass().status.connected);
}

TEST(OllamaParameters, NumericLinesBecomeASortedObject) {
  // The first word is the key and the second the value; further words are ignored and a line with
  // one word is skipped. A later line for the same key wins, so "a 1" then "a 2" gives 2.0.
  // Infinities, nan and the overflowing 1e999 become null, while 1e-999 becomes 0.0. Hexadecimal,
  // a decimal comma, a lone dot and an incomplete exponent are not numbers, so those lines are
  // dropped.
  const struct {
    std::string text;
    nlohmann::json expected;
  } cases[] = {
      {"num_ctx 4096\ntemperature 0.7\nstop \"<|eot_id|>\"", {{"num_ctx", 4096.0}, {"temperature", 0.7}}},
      {"stop \"a\"\nstop \"b\"\ntemplate {{ .Prompt }}", nlohmann::json::object()},
      {"  top_k\t40 extra words \r\n\r\n\nlonely\n", {{"top_k", 40.0}}},
      {"a 1\na 2", {{"a", 2.0}}},
      {"b -1.5e3\na +.5\nc 1.\nd INF\ne -Infinity\nf nan\ng 1e999\nh 1e-999",
       {{"a", 0.5},
        {"b", -1500.0},
        {"c", 1.0},
        {"d", nullptr},
        {"e", nullptr},
        {"f", nullptr},
        {"g", nullptr},
        {"h", 0.0}}},
      {"x 0x10\ny 1,5\nz .\nw e5\nv 1e", nlohmann::json::object()},
      {"k\u00A0\u3000 3", {{"k", 3.0}}},  // Unicode white space separates words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ollama::parse_show_parameters(c.text), c.expected);
  }
  // Integers are floating-point values and are written so.
  EXPECT_EQ(json::dump(ollama::parse_show_parameters("num_ctx 4096")), R"({"num_ctx":4096.0})");
}

TEST_F(Ollama, TagsResponseDecidesWhetherAServerIsOllama) {
  // Both the status and the body have to fit. The body follows the same strict rules as an
  // inventory, so a size of -1 rules a server out, while an unknown key such as "x" is accepted.
  const struct {
    int status;
    std::string body;
    bool expected;
  } cases[] = {
      {200, R"({"models":[]})", true},
      {200, R"({"models":[{"name":"a","size":1,"details":{}}],"x":1})", true},
      {404, R"({"models":[]})", false},
      {200, R"({"data":[]})", false},
      {200, R"({"models":[{"name":"a","size":-1}]})", false},
      {200, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ollama::is_ollama_tags_response(http::Response{c.status, {}, c.body}), c.expected);
  }
  // The streamed form, as the probes use it.
  peer.on("GET", "/api/tags").json(200, R"({"models":[]})");
  peer.on("GET", "/v1/models").json(200, R"({"object":"list","data":[]})");
  EXPECT_TRUE(run(stream_and_check(peer.url() + "/api/tags")));
  EXPECT_FALSE(run(stream_and_check(peer.url() + "/v1/models")));
  EXPECT_FALSE(run(stream_and_check(peer.url() + "/missing")));
}

// ---- model calls -------------------------------------------------------------------------

TEST_F(Ollama, LoadSendsAnEmptyGenerationWithTheLoadOptions) {
  // The options are floats and are widened to double when written, so 0.7f appears as
  // 0.699999988079071. Keys come out in alphabetical order, and num_gpu is left out when it is not
  // set.
  const std::string defaults_body =
      R"({"keep_alive":300,"model":"m","options":{"num_ctx":8192,"repeat_penalty":1.100000023841858,)"
      R"("temperature":0.699999988079071,"top_p":0.8999999761581421},"prompt":"","stream":false})";
  // The second case covers the edges: -1 is passed through for keep_alive and num_gpu, and an
  // infinite repeat_penalty is written as null because JSON has no infinity.
  const struct {
    std::string model;
    std::int64_t keep_alive;
    ollama::LoadOptions options;
    std::string body;
  } cases[] = {
      {"m", 300, default_options(), defaults_body},
      {"llama3:8b",
       -1,
       {2048, 0.5f, 1.0f, std::numeric_limits<float>::infinity(), -1},
       R"({"keep_alive":-1,"model":"llama3:8b","options":{"num_ctx":2048,"num_gpu":-1,"repeat_penalty":null,)"
       R"("temperature":0.5,"top_p":1.0},"prompt":"","stream":false})"},
  };
  peer.on("POST", "/api/generate").json(200, R"({"model":"m","response":"","done":true})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto result = run(ollama::load_at(peer.url(), "t", c.model, c.keep_alive, c.options));
    EXPECT_EQ(result, Outcome{});
    auto sent = peer.last("/api/generate");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->body, c.body);
    EXPECT_EQ(sent->header("Authorization"), "Bearer t");
    EXPECT_EQ(sent->header("Content-Type"), "application/json");
  }
  // Neither name suggests an embedding model and the generation succeeded, so there was no reason
  // to turn to the embedding endpoint.
  EXPECT_EQ(peer.count("/api/embed"), 0u);
}

TEST_F(Ollama, EmbeddingModelsAreLoadedByEmbedding) {
  // The name decides, whatever its letter case: "embed" and "Embedding" both lead straight to
  // /api/embed without trying a generation first.
  for (std::string model : {"nomic-embed-text", "Qwen3-Embedding:8b"}) {
    SCOPED_TRACE(model);
    peer.reset();
    peer.on("POST", "/api/embed").json(200, R"({"embeddings":[[0.1]]})");
    EXPECT_TRUE(run(ollama::load_at(peer.url(), std::nullopt, model, 300, default_options())));
    EXPECT_EQ(paths(), std::vector<std::string>{"POST /api/embed"});
    // The input is a single blank, not an empty string, and num_ctx is the only load option sent;
    // the sampling values are left out.
    EXPECT_EQ(peer.last("/api/embed")->body,
              R"({"input":" ","keep_alive":300,"model":")" + model + R"(","options":{"num_ctx":8192}})");
  }
}

TEST_F(Ollama, LoadFailuresCarryStatusAndBody) {
  const std::string not_found = R"({"error":"model \"m\" not found, try pulling it first"})";
  // Only a refusal containing "does not support generate", in that letter case, leads to a second
  // try by embedding. If that try fails as well, its own error is reported, with "embed" in the
  // text, and not the first refusal.
  const struct {
    std::string name;
    Reply generate;
    std::optional<Reply> embed;
    Outcome expected;
    std::vector<std::string> paths;
  } cases[] = {
      {"not found",
       Reply::json(404, not_found),
       std::nullopt,
       failed("Ollama load failed: 404 Not Found " + not_found),
       {"POST /api/generate"}},
      {"no generation, embedding works",
       Reply::json(400, R"({"error":"\"m\" does not support generate"})"),
       Reply::json(200, "{}"),
       Outcome{},
       {"POST /api/generate", "POST /api/embed"}},
      {"no generation, embedding fails",
       Reply::json(400, R"({"error":"\"m\" does not support generate"})"),
       Reply::text(500, "embed broke"),
       failed("Ollama embed load failed: 500 Internal Server Error embed broke"),
       {"POST /api/generate", "POST /api/embed"}},
      {"letter case of the refusal matters",
       Reply::text(400, "Does Not Support Generate"),
       Reply::json(200, "{}"),
       failed("Ollama load failed: 400 Bad Request Does Not Support Generate"),
       {"POST /api/generate"}},
      {"no standard phrase: the code, one blank, the empty body",
       Reply::text(599, ""),
       std::nullopt,
       failed("Ollama load failed: 599 "),
       {"POST /api/generate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    peer.on("POST", "/api/generate").reply(c.generate);
    // In the letter-case row the embedding endpoint would answer with success, so a fallback made
    // by mistake would show both in the result and in the path list.
    if (c.embed) peer.on("POST", "/api/embed").reply(*c.embed);
    EXPECT_EQ(run(ollama::load_at(peer.url(), std::nullopt, "m", 300, default_options())), c.expected);
    EXPECT_EQ(paths(), c.paths);
  }
}

TEST_F(Ollama, UnreachableProviderGivesTheClientsDescription) {
  const std::string base = refused_url();
  // Starts by closing the bracket opened before the URL; each expectation puts its own path in
  // between, which shows which endpoint the call tried first.
  const std::string refused = "): could not connect: Connection refused";
  EXPECT_EQ(error_of(run(ollama::load_at(base, std::nullopt, "m", 300, default_options()))),
            "error sending request for url (" + base + "/api/generate" + refused);
  EXPECT_EQ(error_of(run(ollama::load_at(base, std::nullopt, "e-embed", 300, default_options()))),
            "error sending request for url (" + base + "/api/embed" + refused);
  EXPECT_EQ(error_of(run(ollama::unload_at(base, std::nullopt, "m"))),
            "error sending request for url (" + base + "/api/generate" + refused);
  EXPECT_EQ(error_of(run(ollama::delete_at(base, std::nullopt, "m"))),
            "error sending request for url (" + base + "/api/delete" + refused);
}

TEST_F(Ollama, UnloadSucceedsOnceTheModelIsNoLongerListed) {
  // Each of these answers counts as "no longer listed" at the first check. Any JSON without a
  // usable models list is taken that way, even with status 500; text that is not JSON is treated
  // the other way round, as the polling test below shows.
  const struct {
    std::string name;
    Reply ps;
  } cases[] = {
      {"not loaded", Reply::json(200, R"({"models":[{"name":"other:latest","model":"other:latest"}]})")},
      {"error object without models", Reply::json(500, R"({"error":"busy"})")},
      {"models is not a list", Reply::json(200, R"({"models":{"name":"m"}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    peer.on("POST", "/api/generate").json(200, R"({"done":true,"done_reason":"unload"})");
    peer.on("GET", "/api/ps").reply(c.ps);
    EXPECT_EQ(run(ollama::unload_at(peer.url(), "t", "m")), Outcome{});
    EXPECT_EQ(paths(), (std::vector<std::string>{"POST /api/generate", "GET /api/ps"}));
    // A keep_alive of 0 on an empty prompt is what asks for the unload. No options are sent with
    // it.
    EXPECT_EQ(peer.last("/api/generate")->body, R"({"keep_alive":0,"model":"m","prompt":"","stream":false})");
    EXPECT_EQ(peer.last("/api/ps")->header("Authorization"), "Bearer t");
  }
}

TEST_F(Ollama, RefusedUnloadAndDeleteCarryStatusAndBody) {
  peer.on("POST", "/api/generate").text(500, "oops");
  EXPECT_EQ(run(ollama::unload_at(peer.url(), std::nullopt, "m")),
            failed("Ollama unload failed: 500 Internal Server Error oops"));
  // A refused unload ends at once; the wait for the model to disappear only starts after it has
  // been accepted.
  EXPECT_EQ(peer.count("/api/ps"), 0u);

  const std::string missing = R"({"error":"model 'm' not found"})";
  peer.on("DELETE", "/api/delete").json(404, missing);
  EXPECT_EQ(run(ollama::delete_at(peer.url(), "t", "m")), failed("Ollama delete failed: 404 Not Found " + missing));
  peer.on("DELETE", "/api/delete").status(200);
  EXPECT_EQ(run(ollama::delete_at(peer.url(), "t", "m")), Outcome{});
  auto sent = peer.last("/api/delete");
  EXPECT_EQ(sent->method, "DELETE");
  EXPECT_EQ(sent->body, R"({"name":"m"})");
  EXPECT_EQ(sent->header("Authorization"), "Bearer t");
}

// Drives an unload whose residency wait sleeps on a manual clock: each time the wait sleeps,
// time moves on by one poll gap. Returns the result and the number of checks made.
std::pair<Outcome, std::size_t> unload_on_manual_clock(runtime::Runtime& rt, FakePeer& peer, std::string model) {
  runtime::ManualClock clock;
  // block_on holds its thread until the unload is over, so it gets a thread of its own. This one
  // stays free to move the clock, without which the sleeping wait would not go on.
  auto done = std::async(std::launch::async, [&] {
    return rt.block_on(ollama::unload_at(peer.url(), std::nullopt, std::move(model), clock));
  });
  for (int steps = 0; done.wait_for(0ms) != std::future_status::ready && steps < 100;) {
    // The clock moves only when the wait is really asleep, so one step matches one poll gap. The
    // 20 ms limit brings the loop back to check whether the unload has finished without sleeping
    // again.
    if (clock.wait_for_sleepers(1, 20ms)) {
      clock.advance(adapters::ollama::kLimits.unload_poll_gap);
      ++steps;
    }
  }
  // The elements of a braced list are evaluated from left to right, so the unload has finished
  // before its checks are counted.
  return {done.get(), peer.count("/api/ps")};
}

TEST_F(Ollama, UnloadWaitChecksEveryPollGapForThreeSeconds) {
  peer.on("POST", "/api/generate").json(200, "{}");
  const std::string listed = R"({"models":[{"name":"llama3:latest","model":"llama3:latest"}]})";

  // Gone at the fourth check.
  std::atomic<int> checks{0};
  peer.on("GET", "/api/ps").handle([&](const RecordedRequest&) {
    // The first three checks still see the model and the fourth gets an empty list.
    return Reply::json(200, ++checks < 4 ? listed : R"({"models":[]})");
  });
  auto [gone, gone_checks] = unload_on_manual_clock(rt, peer, "llama3");
  EXPECT_EQ(gone, Outcome{});
  EXPECT_EQ(gone_checks, 4u);

  // Never gone: a check at 0, 250, ..., 3000 ms, then the notice. A failed check or a body
  // that is not JSON counts as still listed.
  peer.reset();
  peer.on("POST", "/api/generate").json(200, "{}");
  checks = 0;
  peer.on("GET", "/api/ps").handle([&](const RecordedRequest&) {
    const int n = ++checks;
    if (n == 2) return Reply::text(200, "not json");
    // A kept connection that closes unanswered is tried once more on a new one (curl's rule
    // for pooled connections): the hang-up has to happen twice to fail a check.
    if (n == 3 || n == 4) {
      Reply hangup;
      hangup.hangup = true;
      return hangup;
    }
    // The name does not match, but the model field does, ignoring letter case and the default tag.
    return Reply::json(200, R"({"models":[{"name":"x","model":"LLAMA3"}]})");
  });
  auto [kept, kept_checks] = unload_on_manual_clock(rt, peer, "llama3:latest");
  EXPECT_EQ(kept, failed(std::string(adapters::ollama::residency::kStillLoadedNotice)));
  // 3000 ms in gaps of 250 ms makes 12 gaps and so 13 checks. The check that meets the hang-up
  // takes two requests, the third and the fourth, which gives 14.
  EXPECT_EQ(kept_checks, 14u);
}

// The wait on real time, with a short limit: it ends with the notice once the limit is over. The
// real 3 s and 250 ms, on a manual clock, are the test above.
TEST_F(Ollama, UnloadOfAModelThatStaysLoadedFailsWhenTheWaitIsOver) {
  peer.on("POST", "/api/generate").json(200, "{}");
  peer.on("GET", "/api/ps").json(200, R"({"models":[{"name":"llama3:latest","model":"llama3:latest"}]})");
  // The limits travel with the server description, so the test shortens them for this one call and
  // leaves the shared defaults alone.
  ollama::Limits limits;
  limits.unload_wait = 300ms;
  limits.unload_poll_gap = 25ms;
  const auto start = SteadyClock::now();
  auto result =
      run(ollama::unload(ollama::Server{peer.url(), std::nullopt, limits}, "llama3", runtime::system_clock()));
  const auto took = SteadyClock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Ollama accepted the unload but kept the model loaded: requests are still in flight (possibly clients "
            "connected to Ollama directly, outside Lumivane). It unloads once they finish.");
  EXPECT_EQ(result.error().size(), 178u);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2500ms);  // clearly under the 3 s the default wait would take
  EXPECT_GE(peer.count("/api/ps"), 1u);
  // 300 ms in gaps of 25 ms allows at most 12 gaps plus the check at the start. A slow machine
  // makes fewer, so only one is required.
  EXPECT_LE(peer.count("/api/ps"), 13u);
}

TEST(OllamaNames, SameModelName) {
  // The ":latest" ending is removed before letters are folded and only in lower case, so
  // "LLAMA3:LATEST" keeps its ending and differs from "llama3". It is removed repeatedly, which
  // reduces "a:latest:latest" to "a", and may leave an empty name. Other tags such as ":8b" remain
  // part of the name.
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"llama3", "LLAMA3:latest", true},        {"llama3", "LLAMA3:LATEST", false},
      {"a:latest:latest", "A", true},           {"llama3:8b", "llama3", false},
      {"llama3:latest", "llama3:latest", true}, {"ÄRGER", "ärger", false},  // only ASCII letters are folded
      {"Ärger", "Ärger:latest", true},          {":latest", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(ollama::same_model_name(c.a, c.b), c.same);
    // Checked in both directions, since callers may pass the listed name and the wanted name
    // either way round.
    EXPECT_EQ(ollama::same_model_name(c.b, c.a), c.same);
  }
}

TEST(OllamaNames, PsListsModel) {
  // A match in either name or model is enough, and a name that is not a string does not hide a
  // matching model. Plain strings in the list are passed over, and a list at the top level is not
  // searched.
  const struct {
    std::string body;
    bool listed;
  } cases[] = {
      {R"({"models":[{"name":"llama3:latest"}]})", true},
      {R"({"models":[{"name":7,"model":"LLAMA3"}]})", true},
      {R"({"models":[{"name":"other","model":"llama3"}]})", true},
      {R"({"models":["llama3",{"model":"other"}]})", false},
      {R"({"models":[]})", false},
      {R"({"error":"x"})", false},
      {R"([{"name":"llama3"}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(adapters::ollama::residency::ps_lists_model(nlohmann::json::parse(c.body), "llama3"), c.listed);
  }
}

// ---- time limits -------------------------------------------------------------------------

template <class T>
boost::asio::awaitable<std::pair<T, SteadyClock::duration>> timed(boost::asio::awaitable<T> task) {
  // An Asio awaitable does not start until it is awaited, so the time taken here comes before any
  // work of the task.
  const auto start = SteadyClock::now();
  T value = co_await std::move(task);
  co_return std::pair<T, SteadyClock::duration>{std::move(value), SteadyClock::now() - start};
}

boost::asio::awaitable<
    std::tuple<std::pair<ollama::Inventory, SteadyClock::duration>, std::pair<bool, SteadyClock::duration>>>
fetch_and_check_together(ollama::Server server) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator runs both tasks at the same time and resumes when both are done. Each has its
  // own stopwatch, so the shorter limit can be checked although the result arrives only after the
  // longer one.
  co_return co_await (timed(ollama::inventory(server, "ollama", true)) &&
                      timed(adapters::ollama::residency::is_resident(server, "m")));
}

TEST_F(Ollama, SilentServerTimesOutAtTheClientsTotalLimit) {
  // Both endpoints have to stay silent: the inventory waits on the tag list and the residency
  // check on the running models.
  peer.on("GET", "/api/tags").silent();
  peer.on("GET", "/api/ps").silent();
  // The real limits (8 s and 5 s) are in the client-limits table; these are shorter.
  ollama::Limits limits;
  limits.inventory.total = 400ms;
  limits.residency_check.total = 250ms;
  auto [fetched, checked] = run(fetch_and_check_together(ollama::Server{peer.url(), std::nullopt, limits}));
  // A server that accepts the connection but does not answer is reported with the same text as one
  // that cannot be connected to.
  EXPECT_EQ(fetched.first.status.error, "Cannot reach Ollama");
  // The upper bounds stay under the real limits.
  EXPECT_GE(fetched.second, 400ms);
  EXPECT_LT(fetched.second, 4000ms);
  // A check that times out counts as still resident, because silence does not prove that the model
  // is gone.
  EXPECT_TRUE(checked.first);
  EXPECT_GE(checked.second, 250ms);
  EXPECT_LT(checked.second, 4000ms);
}

}  // namespace
}  // namespace lumivane::adapters
