// The status refresh of all providers and the provider test, against fake Ollama, LM Studio
// and OpenAI-compatible servers on loopback.
#include "providers/refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "harness/fake_peer.hpp"
#include "providers/scan.hpp"
#include "runtime/runtime.hpp"
#include "state/status.hpp"

namespace lumivane::providers {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::FakePeer;
using lumivane::testing::RecordedRequest;
using lumivane::testing::Reply;

// Runs whole refreshes and provider tests against fake servers and checks both the result and the
// requests that were made. A test sets the fakes' replies, adjusts the settings, and drives
// refresh_status, refresh_status_tracked or test_providers to completion through run. The
// resulting statuses, models and activity are then compared, and the fakes' request counts show
// retries, caching and providers left alone. The provider set belongs to the fixture, so what its
// providers keep lasts across the refreshes of one test. The scan tracker is also tested alone,
// without servers.
class StatusRefresh : public ::testing::Test {
 protected:
  // The runtime has to be started before run is used. Pointing both built-in URLs at the fakes
  // keeps a test from calling the addresses in the default settings.
  void SetUp() override {
    rt.start();
    settings.ollama_url = ollama.url();
    settings.lmstudio_url = lmstudio.url();
  }

  // Blocks the test thread until the task has finished, so the checks that follow see the final
  // snapshot, tracker and request counts.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // With the AsIs type the model list is asked for at "/models" directly under the peer's URL. A
  // test that needs another type changes the returned entry.
  static config::CustomProvider custom(std::string id, std::string name, const FakePeer& peer, bool enabled = true) {
    config::CustomProvider p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.url = peer.url();
    p.enabled = enabled;
    p.api_type = config::CustomApiType::AsIs;
    return p;
  }

  // Answers `fail` for the first `failures` requests, then `ok`.
  static std::function<Reply(const RecordedRequest&)> failing_first(std::atomic<int>& seen, int failures,
                                                                    std::string ok) {
    // The counter is captured by reference and must outlive the handler's use; the reply text is
    // copied because the parameter ends with this call. The increment yields the old value: with
    // failures at 2, requests see 0, 1 and 2, so the third is the first to get 200.
    return [&seen, failures, ok](const RecordedRequest&) {
      return seen++ < failures ? Reply::json(500, "{}") : Reply::json(200, ok);
    };
  }

  FakePeer ollama;
  FakePeer lmstudio;
  ProviderSet set_;  // outlives the runtime's tasks
  // Members are destroyed in reverse order, so being declared after set_ makes the runtime go
  // first. Swapping the two would break the lifetime noted above.
  runtime::Runtime rt;
  config::Settings settings;
};

TEST_F(StatusRefresh, DisabledBuiltInsAreReportedWithoutARequest) {
  settings.ollama_enabled = false;
  settings.lmstudio_enabled = false;
  scan::Tracker tracker;
  // Filled with leftovers on purpose: the all-zero tracker expected at the end shows that a
  // refresh resets it even when no provider is enabled.
  tracker = state::ProviderScan{9, 9, {"stale"}, true};
  state::StatusSnapshot previous;
  // An earlier connection must not cause a request once the provider is disabled.
  previous.ollama.connected = true;

  auto snap = run(refresh_status_tracked(set_, settings, previous, &tracker));

  EXPECT_EQ(snap.ollama,
            (state::ProviderStatus{false, "Ollama disabled in settings", 0, 0, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(snap.lmstudio,
            (state::ProviderStatus{false, "LM Studio disabled in settings", 0, 0, std::nullopt, false, std::nullopt}));
  EXPECT_TRUE(snap.models.empty());
  EXPECT_TRUE(snap.custom.empty());
  EXPECT_EQ(snap.activity, state::ActivitySnapshot{});
  EXPECT_TRUE(snap.updated_at.ends_with("+00:00")) << snap.updated_at;
  EXPECT_EQ(tracker, (state::ProviderScan{0, 0, {}, false}));
  EXPECT_TRUE(ollama.requests().empty());
  EXPECT_TRUE(lmstudio.requests().empty());
}

TEST_F(StatusRefresh, ProvidersConnectedBeforeGetThreeAttemptsOthersOne) {
  FakePeer lab;
  settings.custom_providers = {custom("lab", "Lab", lab)};
  for (bool connected_before : {true, false}) {
    SCOPED_TRACE(connected_before);
    std::atomic<int> tags{0}, models{0}, list{0};
    // Clears the handlers and request counts of the previous pass. Without it the second pass
    // would add to the first one's counts, and the expected single request would not match.
    ollama.reset();
    lmstudio.reset();
    lab.reset();
    ollama.on("GET", "/api/tags").handle(failing_first(tags, 2, R"({"models":[]})"));
    lmstudio.on("GET", "/api/v1/models").handle(failing_first(models, 2, R"({"models":[]})"));
    lab.on("GET", "/models").handle(failing_first(list, 2, R"({"data":[]})"));
    state::StatusSnapshot previous;
    previous.ollama.connected = connected_before;
    previous.lmstudio.connected = connected_before;
    // The previous status of a custom provider is looked up by its id, and indexing creates the
    // entry.
    previous.custom["lab"].connected = connected_before;

    auto snap = run(refresh_status(set_, settings, previous));

    // Each server fails twice and then answers. Three attempts reach the good reply and end
    // connected; a single attempt sees only the first 500 and ends with the error.
    const std::size_t attempts = connected_before ? 3 : 1;
    EXPECT_EQ(ollama.count("/api/tags"), attempts);
    EXPECT_EQ(lmstudio.count("/api/v1/models"), attempts);
    EXPECT_EQ(lab.count("/models"), attempts);
    EXPECT_EQ(snap.ollama.connected, connected_before);
    EXPECT_EQ(snap.lmstudio.connected, connected_before);
    EXPECT_EQ(snap.custom.at("lab").connected, connected_before);
    if (!connected_before) {
      EXPECT_EQ(snap.ollama.error, "Ollama HTTP 500 Internal Server Error");
      EXPECT_EQ(snap.lmstudio.error, "LM Studio HTTP 500 Internal Server Error");
      // A custom provider's error has no name in front, unlike those of the two built-in ones.
      EXPECT_EQ(snap.custom.at("lab").error, "HTTP 500 Internal Server Error");
    }
  }
}

TEST_F(StatusRefresh, AStatusWithoutAStandardPhraseEndsTheErrorAtItsCode) {
  FakePeer lab;
  settings.custom_providers = {custom("lab", "Lab", lab)};
  ollama.on("GET", "/api/tags").text(520, "cf");
  lmstudio.on("GET", "/api/v1/models").text(520, "cf");
  lab.on("GET", "/models").text(520, "cf");

  auto snap = run(refresh_status(set_, settings, std::nullopt));

  // The text stops right after the number, with no trailing space where the phrase would be.
  EXPECT_EQ(snap.ollama.error, "Ollama HTTP 520");
  EXPECT_EQ(snap.lmstudio.error, "LM Studio HTTP 520");
  EXPECT_EQ(snap.custom.at("lab").error, "HTTP 520");
}

// A model list past the 32 MiB bound is an error of that provider, not a memory spike: an
// answer that announces more is refused before any of its body is read, and nothing of it is
// kept. (The cut of a chunked answer at the bound while it is read is the HTTP client's own
// test; pushing 120 MiB through three fake peers here only measured how busy the machine was.)
TEST_F(StatusRefresh, AModelListPastItsBoundIsAnError) {
  FakePeer lab;
  settings.custom_providers = {custom("lab", "Lab", lab)};
  // 40 MiB is 41943040 bytes, above the bound of 33554432. Only the header claims this size; the
  // body sent is a few characters.
  const std::string announced = std::to_string(40 * 1024 * 1024);
  ollama.on("GET", "/api/version").json(200, R"({"version":"0.6.0"})");
  ollama.on("GET", "/api/tags").json(200, R"({"models":[]})").header("Content-Length", announced);
  lmstudio.on("GET", "/api/v1/models").json(200, R"({"models":[]})").header("Content-Length", announced);
  lab.on("GET", "/models").json(200, R"({"data":[]})").header("Content-Length", announced);

  auto snap = run(refresh_status(set_, settings, std::nullopt));

  for (const auto& [name, error] : {std::pair{"ollama", snap.ollama.error}, std::pair{"lmstudio", snap.lmstudio.error},
                                    std::pair{"lab", snap.custom.at("lab").error}}) {
    SCOPED_TRACE(name);
    // Stops the test here if there is no error, because the next line dereferences the optional.
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("answer too large"), std::string::npos) << *error;
  }
  EXPECT_TRUE(snap.models.empty());
}

TEST_F(StatusRefresh, AssemblesEveryProviderAskedAtTheSameTime) {
  FakePeer twin_a, twin_b;
  // Two entries share id and name but point at different servers, so their results can be told
  // apart. The disabled one points at the first server and adds no request of its own.
  settings.custom_providers = {custom("a", "Twin", twin_a), custom("off", "Off", twin_a, false),
                               custom("a", "Twin", twin_b)};
  // Ollama answers only once LM Studio and both custom servers have been asked: the branches
  // run concurrently.
  ollama.on("GET", "/api/tags").handle([&](const RecordedRequest&) {
    // If the providers were asked one after another, the first wait would run out after five
    // seconds, Ollama would get a 500, and the connected check below would fail.
    const bool all_asked = lmstudio.wait_for_requests("/api/v1/models", 1, 5s) &&
                           twin_a.wait_for_requests("/models", 1, 5s) && twin_b.wait_for_requests("/models", 1, 5s);
    return all_asked ? Reply::json(200, R"({"models":[{"name":"llama3:latest"}]})") : Reply::json(500, "{}");
  });
  lmstudio.on("GET", "/api/v1/models").json(200, R"({"models":[
      {"key":"q","state":"loading","queue":2,"prompt_tokens":5,"completion_tokens":1},
      {"key":"r","state":"loaded","queue":3,"prompt_tokens":7,"processing":true}]})");
  twin_a.on("GET", "/models").json(200, R"({"data":[{"id":"x"}]})");
  twin_b.on("GET", "/models").json(503, "");
  scan::Tracker tracker;

  auto snap = run(refresh_status_tracked(set_, settings, std::nullopt, &tracker));

  EXPECT_TRUE(snap.ollama.connected) << snap.ollama.error.value_or("");
  std::vector<std::string> ids;
  for (const auto& m : snap.models) ids.push_back(m.id);
  // Models come in a fixed order, Ollama, LM Studio, then the custom entries as listed, whichever
  // server answers first. The id is the label, a colon and the model's own name, which may itself
  // contain colons.
  EXPECT_EQ(ids, (std::vector<std::string>{"ollama:llama3:latest", "lmstudio:q", "lmstudio:r", "a:x"}));
  // Three entries give two statuses, because the map is keyed by id and both twins use "a".
  ASSERT_EQ(snap.custom.size(), 2u);
  // The later of two entries with one id wins the status; the models of both are listed.
  EXPECT_EQ(snap.custom.at("a"),
            (state::ProviderStatus{false, "HTTP 503 Service Unavailable", 0, 0, std::nullopt, true, std::nullopt}));
  EXPECT_EQ(snap.custom.at("off"), state::ProviderStatus{});
  // The numbers are sums over both LM Studio models: queue 2 + 3 = 5, prompt tokens 5 + 7 = 12,
  // and completion tokens 1 from the only model that reports them.
  EXPECT_EQ(snap.activity, (state::ActivitySnapshot{true, true, 5, 12, 1}));
  // Four providers count: Ollama, LM Studio and both twins. The disabled entry is left out, and a
  // provider that failed still counts as done.
  EXPECT_EQ(tracker, (state::ProviderScan{4, 4, {}, false}));
}

// The Ollama inventory's /api/show answers last from one refresh to the next (the providers of
// the thread's set keep them) for the built-in provider and an Ollama-type custom provider alike.
TEST_F(StatusRefresh, ShowAnswersLastAcrossRefreshes) {
  FakePeer lab;
  for (FakePeer* peer : {&ollama, &lab}) {
    peer->on("GET", "/api/tags").json(200, R"({"models":[{"name":"m:1","digest":"d","modified_at":"t"}]})");
    peer->on("GET", "/api/ps").json(200, R"({"models":[{"name":"m:1"}]})");
    peer->on("POST", "/api/show").json(200, R"({"parameters":"num_ctx 4096"})");
  }
  config::CustomProvider box = custom("box", "Box", lab);
  // The Ollama type makes this provider use the same three endpoints as the built-in one, so both
  // peers can share the replies above.
  box.api_type = config::CustomApiType::Ollama;
  settings.custom_providers = {box};
  settings.lmstudio_enabled = false;

  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    auto snap = run(refresh_status(set_, settings, std::nullopt));
    ASSERT_EQ(snap.models.size(), 2u);
    // The expected value comes from the show answer, so passes two and three prove that the kept
    // answer is still applied, not merely that no request was sent.
    for (const auto& m : snap.models) EXPECT_EQ(m.load_config, (nlohmann::json{{"num_ctx", 4096.0}})) << m.id;
  }
  EXPECT_EQ(ollama.count("/api/show"), 1u);
  EXPECT_EQ(lab.count("/api/show"), 1u);
  // The model list itself is fetched on each of the three passes; only the show answers are
  // reused.
  EXPECT_EQ(ollama.count("/api/tags"), 3u);
}

TEST(ProviderScan, BeginListsEnabledProvidersAndEachCompletionRemovesOne) {
  config::Settings s;
  s.lmstudio_enabled = false;
  config::CustomProvider twin;
  twin.name = "Twin";
  twin.enabled = true;
  config::CustomProvider off = twin;
  off.name = "Off";
  off.enabled = false;
  s.custom_providers = {twin, off, twin};

  scan::Tracker tracker;
  scan::begin(&tracker, s);
  // Ollama is enabled by default, LM Studio is off and so is one custom entry, which leaves three
  // names. Equal names are both listed.
  EXPECT_EQ(tracker, (state::ProviderScan{3, 0, {"Ollama", "Twin", "Twin"}, false}));
  // Takes out one "Twin" and leaves the other pending; removing by name alone would lose the
  // second provider.
  scan::mark_done(&tracker, "Twin");
  EXPECT_EQ(tracker, (state::ProviderScan{3, 1, {"Ollama", "Twin"}, false}));
  scan::mark_done(&tracker, "twin");  // counted, nothing removed
  // Two are done while two names remain of three: the count goes up even when no name matches, so
  // the two can drift apart if a caller passes a name spelled differently.
  EXPECT_EQ(tracker, (state::ProviderScan{3, 2, {"Ollama", "Twin"}, false}));
  // Both functions accept a null tracker and do nothing with it, so a caller that does not follow
  // progress needs no dummy.
  scan::begin(nullptr, s);
  scan::mark_done(nullptr, "Ollama");
}

TEST_F(StatusRefresh, ProviderTestTriesEnabledProvidersUpToThreeTimes) {
  settings.ollama_enabled = false;
  lmstudio.on("GET", "/api/v1/models").json(500, "{}");
  ollama.on("GET", "/api/tags").json(200, R"({"models":[]})");

  auto tested = run(test_providers(set_, settings));

  // Compares the whole text, so the key order and the explicit nulls are part of what is checked.
  EXPECT_EQ(json::to_json(tested),
            R"({"lmstudio":{"connected":false,"error":"LM Studio HTTP 500 Internal Server Error","model_count":0,)"
            R"("loaded_count":0,"version":null,"enabled":true,"backend":null},)"
            R"("ollama":{"connected":false,"error":"Ollama disabled in settings","model_count":0,"loaded_count":0,)"
            R"("version":null,"enabled":false,"backend":null}})");
  // All three attempts are made although no earlier status is passed in, unlike a refresh, where a
  // provider not connected before gets one.
  EXPECT_EQ(lmstudio.count("/api/v1/models"), 3u);
  EXPECT_TRUE(ollama.requests().empty());

  settings.ollama_enabled = true;
  // Replaces the failing reply set above. An answer without a models list still counts as
  // connected.
  lmstudio.on("GET", "/api/v1/models").json(200, "{}");
  tested = run(test_providers(set_, settings));
  EXPECT_TRUE(tested.ollama.connected);
  EXPECT_TRUE(tested.lmstudio.connected);
  EXPECT_EQ(ollama.count("/api/tags"), 1u);
  // Counts carry over because the fake was not reset: three failed attempts plus one now, since
  // the first success ends the tries.
  EXPECT_EQ(lmstudio.count("/api/v1/models"), 4u);
}

}  // namespace
}  // namespace lumivane::providers
