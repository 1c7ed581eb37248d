// Custom providers (Ollama or OpenAI-compatible servers added by URL) against scripted fake
// servers on loopback.
#include "adapters/custom/custom.hpp"

#include <gtest/gtest.h>

#include "adapters/custom/adapter.hpp"
#include "adapters/lmstudio/adapter.hpp"
#include "adapters/ollama/adapter.hpp"

#include <string>
#include <vector>

#include "config/settings.hpp"
#include "harness/fake_peer.hpp"
#include "runtime/runtime.hpp"
#include "state/status.hpp"

namespace lumivane::adapters::custom {
namespace {

using config::CustomApiType;
using lumivane::testing::closed_port;
using lumivane::testing::FakePeer;

// Runs the custom provider code over real loopback HTTP and checks both what it returns and which
// requests it made to get there. Each test scripts routes on the fake peer, builds a provider
// entry pointing at it, and runs the coroutine under test to its end on the runtime, which SetUp
// starts first. The peer's request log then shows the order and number of calls. A route that was
// not scripted answers 404, and several tests rely on that to play a server lacking an API.
class CustomProviders : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }

  // Blocks the test thread until the coroutine has finished, so the request log can be read right
  // after it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // An empty url means the peer's own root; tests pass one to add slashes or a path, or to point
  // at a dead port.
  config::CustomProvider provider(CustomApiType type, std::string url = {}) const {
    config::CustomProvider p;
    p.id = "lab";
    p.name = "Lab server";
    p.url = url.empty() ? peer.url() : url;
    // The spaces are deliberate: requests must carry "Bearer secret", while native_access() hands
    // the token on as it was entered.
    p.token = " secret ";
    p.enabled = true;
    p.api_type = type;
    return p;
  }

  // Method and target in the order of arrival, so comparing the whole vector also catches an extra
  // or reordered request.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Declared before rt and therefore destroyed after it: the runtime goes away while the server it
  // talked to still exists.
  FakePeer peer;
  runtime::Runtime rt;
};

// Six entries, of which three count: the numeric id, the bare string and the object without an id
// are skipped, while the repeated qwen2.5-7b is kept.
constexpr const char* kOpenAiList =
    R"({"object":"list","data":[{"id":"qwen2.5-7b","object":"model"},{"id":"llama-3"},{"id":7},"plain",{"name":"x"},
       {"id":"qwen2.5-7b"}]})";

// Trailing slashes go first, then "/v1" is appended for every type here but AsIs. It is appended
// even to a URL that already ends in it, so Openai with "/v1" gives "/v1/v1".
TEST(CustomRoots, OpenAiRootByApiType) {
  const struct {
    const char* url;
    CustomApiType type;
    const char* root;
  } cases[] = {
      {"http://h:1", CustomApiType::Auto, "http://h:1/v1"},
      {"http://h:1///", CustomApiType::Ollama, "http://h:1/v1"},
      {"http://h:1/v1", CustomApiType::Openai, "http://h:1/v1/v1"},
      {"http://h:1/v1/", CustomApiType::AsIs, "http://h:1/v1"},
      {"http://h:1/api/", CustomApiType::AsIs, "http://h:1/api"},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_root(c.url, c.type), c.root) << c.url;
}

TEST_F(CustomProviders, AutoFallsBackToTheOpenAiListWhenTagsAnswer404) {
  // /api/tags is left unscripted, so the Ollama probe gets its 404 and the fallback starts.
  peer.on("GET", "/v1/models").json(200, kOpenAiList);
  peer.on("GET", "/api/v1/models").json(404, R"({"error":"Unexpected endpoint"})");

  auto inv = run(fetch_custom_provider(provider(CustomApiType::Auto, peer.url() + "//")));

  // The order shows the steps: the Ollama probe, the OpenAI list, then the LM Studio check, whose
  // 404 leaves the backend at "openai". The two slashes added to the URL must not appear in any
  // target.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/tags", "GET /v1/models", "GET /api/v1/models"}));
  for (const auto& r : peer.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer secret") << r.target;
  EXPECT_EQ(inv.status, (state::ProviderStatus{true, std::nullopt, 3, 0, std::nullopt, true, std::string("openai")}));
  ASSERT_EQ(inv.models.size(), 3u);
  // Compares the whole serialized model, so a renamed, reordered or added field fails here. The id
  // carries the provider's prefix and the name does not; what an OpenAI list does not tell stays
  // zero, null or empty.
  EXPECT_EQ(json::to_json(inv.models[0]),
            R"({"id":"lab:qwen2.5-7b","name":"qwen2.5-7b","provider":"lab","loaded":false,"loading":false,)"
            R"("load_percent":0.0,"size_bytes":0,"vram_bytes":0,"context_length":null,"expires_at":null,)"
            R"("instance_id":null,"processing":false,"queue_count":0,"prompt_tokens":0,"completion_tokens":0,)"
            R"("tokens_per_sec":0.0,"phase":"","load_config":null,"format":null,"quantization":null,)"
            R"("parameter_size":null,"family":null,"active_requests":[]})");
  EXPECT_EQ(inv.models[1].id, "lab:llama-3");
  EXPECT_EQ(inv.models[2].id, "lab:qwen2.5-7b");  // duplicates stay
}

TEST_F(CustomProviders, AutoWithAnOllamaServerUsesTheOllamaInventory) {
  peer.on("GET", "/api/tags").json(200, R"({"models":[{"name":"llama3:latest"}]})");
  peer.on("GET", "/api/ps").json(200, R"({"models":[]})");
  peer.on("GET", "/api/version").json(200, R"({"version":"0.6.1"})");

  auto inv = run(fetch_custom_provider(provider(CustomApiType::Auto)));

  EXPECT_EQ(inv.status,
            (state::ProviderStatus{true, std::nullopt, 1, 0, std::string("0.6.1"), true, std::string("ollama")}));
  ASSERT_EQ(inv.models.size(), 1u);
  // The prefix is put in front of the full Ollama name, whose own colon stays.
  EXPECT_EQ(inv.models[0].id, "lab:llama3:latest");
  EXPECT_EQ(inv.models[0].provider, "lab");
  // The tags list is asked for twice: once by the probe that recognises the server, once by the
  // inventory itself.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /api/tags", "GET /api/tags", "GET /api/ps", "GET /api/version"}));
}

TEST_F(CustomProviders, ListPathAndBackendByApiType) {
  // The same LM Studio-like server answers every kind.
  const struct {
    CustomApiType type;
    std::string url;
    std::vector<std::string> paths;
    // An empty backend marks the case where the list request itself fails.
    std::string backend;
  } cases[] = {
      {CustomApiType::Openai, peer.url(), {"GET /v1/models", "GET /api/v1/models"}, "lmstudio"},
      {CustomApiType::Openai, peer.url() + "/v1", {"GET /v1/v1/models", "GET /v1/api/v1/models"}, "openai"},
      {CustomApiType::AsIs, peer.url() + "/v1/", {"GET /v1/models"}, "openai"},
      {CustomApiType::AsIs, peer.url(), {"GET /models"}, ""},
  };
  // With "/v1" in the URL, the Openai type looks for LM Studio under /v1/api/v1/models, which is
  // not scripted, so the backend stays "openai". AsIs makes no LM Studio check, although this
  // server would pass it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Clears the log of the previous case, since paths() is compared in full; the routes are then
    // scripted again.
    peer.reset();
    peer.on("GET", "/v1/models").json(200, kOpenAiList);
    peer.on("GET", "/v1/v1/models").json(200, R"({"data":[{"id":"a"}]})");
    peer.on("GET", "/api/v1/models").json(200, R"({"models":[{"key":"a"}]})");
    auto inv = run(fetch_custom_provider(provider(c.type, c.url)));
    EXPECT_EQ(paths(), c.paths);
    if (c.backend.empty()) {
      EXPECT_EQ(inv.status,
                (state::ProviderStatus{false, "HTTP 404 Not Found", 0, 0, std::nullopt, true, std::nullopt}));
    } else {
      EXPECT_TRUE(inv.status.connected);
      EXPECT_EQ(inv.status.backend, c.backend);
    }
  }
}

TEST_F(CustomProviders, ListBodiesWithoutModelsStillConnect) {
  // A 200 answer is enough to count as connected: broken JSON, a missing, null or wrongly typed
  // data, and a top-level array all give zero models rather than an error.
  for (const char* body : {"not json", "{}", R"({"data":null})", R"({"data":{"id":"a"}})", R"({"data":[]})", "[]"}) {
    SCOPED_TRACE(body);
    peer.reset();
    peer.on("GET", "/models").json(200, body);
    auto inv = run(fetch_custom_provider(provider(CustomApiType::AsIs)));
    EXPECT_TRUE(inv.models.empty());
    EXPECT_EQ(inv.status, (state::ProviderStatus{true, std::nullopt, 0, 0, std::nullopt, true, std::string("openai")}));
  }
}

TEST_F(CustomProviders, AListWithInvalidUtf8IsDecodedLossily) {
  // The byte e9 opens a three-byte UTF-8 sequence, but "-" cannot continue it, so that one byte
  // becomes U+FFFD (ef bf bd) and the text after it survives. The "-" also ends the hex escape in
  // the literal, which would otherwise swallow following hex digits.
  peer.on("GET", "/models").json(200, "{\"data\":[{\"id\":\"caf\xe9-7b\"},{\"id\":\"plain\"}]}");
  auto inv = run(fetch_custom_provider(provider(CustomApiType::AsIs)));
  ASSERT_EQ(inv.models.size(), 2u);
  EXPECT_EQ(inv.models[0].name, "caf\xef\xbf\xbd-7b");
  EXPECT_EQ(inv.models[1].name, "plain");
  EXPECT_EQ(inv.status.model_count, 2u);
}

TEST_F(CustomProviders, FailuresBecomeTheStatus) {
  peer.on("GET", "/v1/models").json(401, R"({"error":"unauthorized"})");
  auto refused = run(fetch_custom_provider(provider(CustomApiType::Openai)));
  EXPECT_EQ(refused.status,
            (state::ProviderStatus{false, "HTTP 401 Unauthorized", 0, 0, std::nullopt, true, std::nullopt}));
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /v1/models"});  // no LM Studio check after a refusal

  // "ollama" against a server that is not Ollama: the Ollama inventory's failure.
  auto not_ollama = run(fetch_custom_provider(provider(CustomApiType::Ollama)));
  // The "Ollama" in front of the HTTP error tells that the failure came from the Ollama inventory
  // and not from the OpenAI list.
  EXPECT_EQ(not_ollama.status,
            (state::ProviderStatus{false, "Ollama HTTP 404 Not Found", 0, 0, std::nullopt, true, std::nullopt}));

  // A server that is down: the probe's connection error, nothing else tried.
  const std::string down = "http://127.0.0.1:" + std::to_string(closed_port());
  for (CustomApiType type : {CustomApiType::Auto, CustomApiType::Openai}) {
    auto inv = run(fetch_custom_provider(provider(type, down)));
    EXPECT_FALSE(inv.status.connected);
    ASSERT_TRUE(inv.status.error);
    // rfind with position 0 tests for a prefix only. The rest of the message is checked
    // separately, as it depends on the api type.
    EXPECT_EQ(inv.status.error->rfind("error sending request for url (" + down + "/", 0), 0u) << *inv.status.error;
    // The closing parenthesis pins the end of the URL, so the error is that of the first request:
    // the tags probe for Auto, the model list for Openai.
    EXPECT_NE(inv.status.error->find(type == CustomApiType::Auto ? "/api/tags)" : "/v1/models)"), std::string::npos);
  }
}

TEST_F(CustomProviders, IsOllamaByApiType) {
  peer.on("GET", "/api/tags").json(200, R"({"models":[]})");
  EXPECT_TRUE(run(custom_is_ollama(provider(CustomApiType::Auto))));
  EXPECT_EQ(peer.last("/api/tags")->header("Authorization"), "Bearer secret");
  // Answers true although the URL is not the peer's: for the Ollama type the setting decides, not
  // the server.
  EXPECT_TRUE(run(custom_is_ollama(provider(CustomApiType::Ollama, "http://127.0.0.1:1"))));
  EXPECT_FALSE(run(custom_is_ollama(provider(CustomApiType::Openai))));
  EXPECT_FALSE(run(custom_is_ollama(provider(CustomApiType::AsIs))));
  // Of the four calls only the Auto one sent a request.
  EXPECT_EQ(peer.count("/api/tags"), 1u);
  // What the api type alone tells, without a request: all but "auto".
  for (const auto& [type, known] : std::vector<std::pair<CustomApiType, std::optional<bool>>>{
           {CustomApiType::Ollama, true},
           {CustomApiType::Openai, false},
           {CustomApiType::AsIs, false},
           {CustomApiType::Auto, std::nullopt}}) {
    EXPECT_EQ(CustomAdapter(provider(type)).known_ollama(), known);
    // Auto has no known answer and is skipped here, so the loop sends nothing and the count below
    // stays at one.
    if (known) {
      EXPECT_EQ(run(custom_is_ollama(provider(type))), *known);
    }
  }
  EXPECT_EQ(peer.count("/api/tags"), 1u);

  // Scripting the route again replaces its answer. A 200 without a models list is not taken for
  // Ollama, and neither is a server that cannot be reached.
  peer.on("GET", "/api/tags").json(200, R"({"data":[]})");
  EXPECT_FALSE(run(custom_is_ollama(provider(CustomApiType::Auto))));
  EXPECT_FALSE(
      run(custom_is_ollama(provider(CustomApiType::Auto, "http://127.0.0.1:" + std::to_string(closed_port())))));
}

// The provider asks its server what it is each time it matters: one instance follows a server
// that changes between two calls.
TEST_F(CustomProviders, AutoProviderAsksItsServerEveryTime) {
  CustomAdapter lab(provider(CustomApiType::Auto, peer.url() + "//"));
  // The base URL comes without the extra slashes. The token keeps its spaces, while the header
  // made from it is trimmed.
  const NativeAccess access = lab.native_access();
  EXPECT_EQ(access.base_url, peer.url());
  EXPECT_EQ(access.token, " secret ");
  EXPECT_EQ(access.headers.get("Authorization"), "Bearer secret");

  peer.on("GET", "/api/tags").json(200, R"({"models":[]})");
  EXPECT_TRUE(run(lab.serves_ollama()));
  // Compares addresses: pull_now() returns a pointer to the adapter's one shared object, or null
  // when there is no native download.
  EXPECT_EQ(run(lab.pull_now()), &ollama::kNativePull);
  // Once the tags list identifies Ollama, LM Studio's list is not asked for.
  EXPECT_EQ(peer.count("/api/v1/models"), 0u);

  // Now an LM Studio server: no tags list, but LM Studio's model list.
  peer.on("GET", "/api/tags").json(404, R"({"error":"not found"})");
  peer.on("GET", "/api/v1/models").json(200, R"({"models":[{"key":"m"}]})");
  EXPECT_FALSE(run(lab.serves_ollama()));
  EXPECT_EQ(run(lab.pull_now()), &lmstudio::kNativePull);
  EXPECT_EQ(peer.last("/api/v1/models")->header("Authorization"), "Bearer secret");

  // Then neither.
  peer.on("GET", "/api/v1/models").json(200, kOpenAiList);
  // This body answers 200 but holds "data" instead of "models", so it does not pass for LM Studio.
  EXPECT_EQ(run(lab.pull_now()), nullptr);
  // Two calls in the Ollama phase, two in the LM Studio phase and one in the last make five;
  // nothing is remembered between calls. LM Studio's list is read only by the last two pull_now()
  // calls.
  EXPECT_EQ(peer.count("/api/tags"), 5u);
  EXPECT_EQ(peer.count("/api/v1/models"), 2u);

  // A custom provider reports no load progress, and asks nothing for it.
  EXPECT_EQ(run(lab.load_progress("m")), std::nullopt);
  // Five tags requests plus two model lists make seven, so load_progress() added none.
  EXPECT_EQ(peer.requests().size(), 7u);
}

TEST_F(CustomProviders, FixedApiTypesAskOnlyWhatTheyMust) {
  // The models list is empty on purpose: its presence is what identifies LM Studio, not its
  // content.
  peer.on("GET", "/api/v1/models").json(200, R"({"models":[]})");
  CustomAdapter ollama_type(provider(CustomApiType::Ollama));
  EXPECT_TRUE(run(ollama_type.serves_ollama()));
  EXPECT_EQ(run(ollama_type.pull_now()), &ollama::kNativePull);
  EXPECT_EQ(peer.requests().size(), 0u);

  // Never an Ollama server; its download is LM Studio's when the server serves that model list.
  for (const CustomApiType type : {CustomApiType::Openai, CustomApiType::AsIs}) {
    CustomAdapter openai_type(provider(type));
    EXPECT_FALSE(run(openai_type.serves_ollama()));
    EXPECT_EQ(run(openai_type.pull_now()), &lmstudio::kNativePull);
  }
  EXPECT_EQ(peer.count("/api/tags"), 0u);
  // One request for each of the two types, made by pull_now(); serves_ollama() sent none.
  EXPECT_EQ(peer.count("/api/v1/models"), 2u);
}

TEST_F(CustomProviders, ProbeReportsWhatOneFetchFound) {
  peer.on("GET", "/v1/models").json(200, kOpenAiList);
  const std::string port = std::to_string(peer.port());

  // Typed as a user might: spaces around it, no scheme and a trailing slash, yet it reaches the
  // peer.
  auto probe = run(probe_custom_provider(" 127.0.0.1:" + port + "/ ", std::nullopt, CustomApiType::Auto));
  EXPECT_EQ(json::to_json(probe), R"({"connected":true,"error":null,"model_count":3})");
  // Without a token the header is left out entirely, rather than sent as an empty Bearer.
  EXPECT_EQ(peer.requests()[0].header("Authorization"), std::nullopt);

  // The OpenAI list is still scripted, but the Ollama type does not fall back to it, so the
  // missing tags route becomes the error.
  probe = run(probe_custom_provider(peer.url(), "t", CustomApiType::Ollama));
  EXPECT_EQ(json::to_json(probe), R"({"connected":false,"error":"Ollama HTTP 404 Not Found","model_count":0})");
}

}  // namespace
}  // namespace lumivane::adapters::custom
