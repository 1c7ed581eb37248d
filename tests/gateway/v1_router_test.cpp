// The gateway router: the root reply, the merged model list against fake providers, the
// placeholders of the routes still to come, and one trip through the real server.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/v1_routes.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "harness/server_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/time.hpp"

namespace lumivane::api::testing {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::FakePeer;

// Makes a provider from just the fields the tests vary. Without a token argument the provider has
// none, and the kind is set to Openai, which a caller may overwrite on the returned value.
config::CustomProvider custom(std::string id, std::string name, std::string url, bool enabled = true,
                              std::optional<std::string> token = std::nullopt) {
  config::CustomProvider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.url = std::move(url);
  p.enabled = enabled;
  p.token = std::move(token);
  p.api_type = config::CustomApiType::Openai;
  return p;
}

// Writes the body a model endpoint would send: list_of({"a"}) gives
// {"data":[{"id":"a","object":"model"}],"object":"list"}. The ids go out in the order given, which
// the order tests depend on.
std::string list_of(std::vector<std::string> ids) {
  nlohmann::json data = nlohmann::json::array();
  for (auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return nlohmann::json{{"data", data}, {"object", "list"}}.dump();
}

// Calls the router's handler directly, with no socket in between. The application state is made at
// the first call, so a test fills in settings first; one that changes them afterwards clears state
// or goes through the live settings.
class V1RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    // A fresh Settings has both built-in sources switched on, so they are turned off here and each
    // test enables the ones it scripts.
    settings.ollama_enabled = false;
    settings.lmstudio_enabled = false;
  }
  void TearDown() override { rt.stop(); }

  web::Response call(std::string method, std::string target, web::Headers headers = {}, std::string body = {}) {
    // State and handler are made together, so clearing state is enough to replace both; otherwise
    // the old router would go on with the old state.
    if (!state) {
      state = state::AppState::create(settings);
      handler = gateway::v1_routes::router(state).into_handler();
    }
    web::Request req = web::Request::make(std::move(method), std::move(target), std::move(headers), std::move(body));
    return rt.block_on(handler(std::move(req)));
  }

  // GET /v1/models: the reply's `data`, after checking the frame of the reply.
  nlohmann::json models() {
    web::Response res = call("GET", "/v1/models");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("content-type").value_or(""), "application/json");
    nlohmann::json doc = nlohmann::json::parse(res.body);
    EXPECT_EQ(doc["object"], "list");
    EXPECT_EQ(doc.size(), 2u);
    return doc["data"];
  }

  static std::vector<std::string> ids(const nlohmann::json& data) {
    std::vector<std::string> out;
    for (const auto& e : data) out.push_back(e["id"].get<std::string>());
    return out;
  }

  // Declared first and so destroyed last, after the state and handler that were used on it.
  runtime::Runtime rt;
  config::Settings settings;
  state::SharedState state;
  web::Handler handler;
};

TEST_F(V1RouterTest, RootAnswersTheBridgeObjectWithAndWithoutTrailingSlash) {
  for (const char* path : {"/v1", "/v1/"}) {
    web::Response res = call("GET", path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.headers.get("content-type").value_or(""), "application/json") << path;
    EXPECT_EQ(res.body, R"({"models":"/v1/models","object":"lumivane.bridge","status":"ok"})") << path;
  }
}

TEST_F(V1RouterTest, NoSourceGivesAnEmptyList) {
  web::Response res = call("GET", "/v1/models");
  EXPECT_EQ(res.status, 200);
  // With no source at all, data is still an empty array, not null or missing.
  EXPECT_EQ(res.body, R"({"data":[],"object":"list"})");
}

// Four upstream items give four entries, even the damaged ones: a missing id, the number 7 and a
// bare string all become ollama/unknown instead of being dropped or failing the list.
TEST_F(V1RouterTest, EntriesAreBuiltByTheGatewayWithPrefixedIds) {
  FakePeer ollama;
  ollama.on("GET", "/v1/models").json(200, R"({"object":"list","data":[
        {"id":"llama3:8b","created":42,"owned_by":"library","object":"model","extra":{"a":1}},
        {"object":"model"},
        {"id":7},
        "not an object"]})");
  settings.ollama_enabled = true;
  settings.ollama_url = ollama.url() + "//";  // every trailing slash goes before the path is added

  // The gateway stamps created itself in whole seconds, so the value is bracketed by two clock
  // readings; the upstream's 42 would fall outside.
  const std::int64_t before = support::unix_seconds_now();
  nlohmann::json data = models();
  const std::int64_t after = support::unix_seconds_now();

  ASSERT_EQ(data.size(), 4u);
  const std::int64_t created = data[0]["created"].get<std::int64_t>();
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(
      data[0],
      (nlohmann::json{{"created", created}, {"id", "ollama/llama3:8b"}, {"object", "model"}, {"owned_by", "ollama"}}));
  EXPECT_EQ(ids(data),
            (std::vector<std::string>{"ollama/llama3:8b", "ollama/unknown", "ollama/unknown", "ollama/unknown"}));
  for (const auto& e : data) EXPECT_EQ(e.size(), 4u);

  auto req = ollama.last("/v1/models");
  ASSERT_TRUE(req);
  // Shows the cut of the slashes: a plain join would have asked for ///v1/models.
  EXPECT_EQ(req->target, "/v1/models");
  EXPECT_FALSE(req->has_header("Authorization"));
}

TEST_F(V1RouterTest, SourcesKeepTheirOrderAndHeadersAndAreNotMerged) {
  FakePeer ollama, lmstudio, work, blank, off;
  // Ollama answers last; its entries still come first.
  ollama.on("GET", "/v1/models").delay(300ms).json(200, list_of({"qwen2:7b", "shared"}));
  lmstudio.on("GET", "/v1/models").json(200, list_of({"shared"}));
  work.on("GET", "/v1/models").json(200, list_of({"mixtral"}));
  // This provider is of the AsIs kind, so its list is asked at /models with no /v1 added; a
  // request to /v1/models would meet an unscripted path and tiny would be missing.
  blank.on("GET", "/models").json(200, list_of({"tiny"}));
  off.on("GET", "/v1/models").json(200, list_of({"never"}));

  settings.ollama_enabled = true;
  settings.ollama_url = ollama.url();
  settings.lmstudio_enabled = true;
  settings.lmstudio_url = lmstudio.url() + "/";
  settings.lmstudio_token = "lms-secret";
  settings.custom_providers.push_back(custom("off", "Off box", off.url(), false, "x"));
  settings.custom_providers.push_back(custom("work-gpu", "Work GPU", work.url(), true, "tok"));
  // Only blanks and a tab: such a token counts as none, and no Authorization header may be sent.
  auto as_is = custom("blank", "Blank token", blank.url(), true, " \t ");
  as_is.api_type = config::CustomApiType::AsIs;
  settings.custom_providers.push_back(as_is);

  nlohmann::json data = models();
  // Built-in sources come first, then the custom ones in settings order. The id shared appears
  // twice because each source's prefix makes it a different model.
  EXPECT_EQ(ids(data), (std::vector<std::string>{"ollama/qwen2:7b", "ollama/shared", "lmstudio/shared",
                                                 "custom/work-gpu/mixtral", "custom/blank/tiny"}));
  std::vector<std::string> owners;
  for (const auto& e : data) owners.push_back(e["owned_by"].get<std::string>());
  // For custom providers the owner is the display name, while the id prefix uses the provider's
  // id: Work GPU against custom/work-gpu.
  EXPECT_EQ(owners, (std::vector<std::string>{"ollama", "ollama", "lmstudio", "Work GPU", "Blank token"}));
  // One time stamp serves the whole list, even though the first source is held back for 300 ms.
  for (const auto& e : data) EXPECT_EQ(e["created"], data[0]["created"]);

  EXPECT_EQ(off.requests().size(), 0u);
  EXPECT_EQ(lmstudio.last("/v1/models")->header("Authorization").value_or(""), "Bearer lms-secret");
  EXPECT_EQ(work.last("/v1/models")->header("Authorization").value_or(""), "Bearer tok");
  ASSERT_TRUE(blank.last("/models"));
  EXPECT_FALSE(blank.last("/models")->has_header("Authorization"));
}

TEST_F(V1RouterTest, AFailingSourceContributesNothingAndTheReplyStays200) {
  struct Case {
    const char* what;
    std::function<void(FakePeer&)> script;
  };
  // Each broken reply with a JSON body carries the id x, so a gateway that overlooked the status
  // or the shape would list ollama/x and fail the comparison.
  const std::vector<Case> cases = {
      {"401", [](FakePeer& p) { p.on("GET", "/v1/models").json(401, list_of({"x"})); }},
      {"500", [](FakePeer& p) { p.on("GET", "/v1/models").json(500, list_of({"x"})); }},
      {"not json", [](FakePeer& p) { p.on("GET", "/v1/models").text(200, "models: x"); }},
      {"no data", [](FakePeer& p) { p.on("GET", "/v1/models").json(200, R"({"models":[{"id":"x"}]})"); }},
      {"data not an array", [](FakePeer& p) { p.on("GET", "/v1/models").json(200, R"({"data":{"id":"x"}})"); }},
      {"json array", [](FakePeer& p) { p.on("GET", "/v1/models").json(200, R"([{"id":"x"}])"); }},
      {"hang-up", [](FakePeer& p) { p.on("GET", "/v1/models").hangup(); }},
  };
  FakePeer good;
  good.on("GET", "/v1/models").json(200, list_of({"ok-model"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeer bad;
    c.script(bad);
    settings = config::Settings{};
    settings.ollama_url = bad.url();
    settings.lmstudio_url = good.url();
    // Without this the next call would reuse the state of the round before, with the address of a
    // peer that is gone.
    state.reset();
    nlohmann::json data = models();
    EXPECT_EQ(ids(data), (std::vector<std::string>{"lmstudio/ok-model"}));
    // Asked once and not again: a failure is not retried within the list request.
    EXPECT_EQ(bad.count("/v1/models"), 1u);
  }

  // Nothing listening at all.
  settings = config::Settings{};
  settings.ollama_url = "http://127.0.0.1:" + std::to_string(lumivane::testing::closed_port());
  settings.lmstudio_url = good.url();
  state.reset();
  EXPECT_EQ(ids(models()), (std::vector<std::string>{"lmstudio/ok-model"}));
}

TEST_F(V1RouterTest, ListReadsTheLiveSettingsOfEveryRequest) {
  FakePeer ollama;
  ollama.on("GET", "/v1/models").json(200, list_of({"a"}));
  settings.ollama_url = ollama.url();
  EXPECT_TRUE(models().empty());  // Ollama still disabled
  // Copies the live settings, changes the copy and sets it back on the runtime. State is not
  // cleared, so the second list comes from the same router and must read the settings anew.
  lumivane::testing::on_runtime(rt, [&] {
    config::Settings live = state->settings.live();
    live.ollama_enabled = true;
    state->settings.set_live(std::move(live));
  });
  EXPECT_EQ(ids(models()), (std::vector<std::string>{"ollama/a"}));
}

TEST_F(V1RouterTest, MethodNotListedLeavesAsTheOpenAiErrorObject) {
  web::Response res = call("POST", "/v1/models");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.get("content-type").value_or(""), "application/json");
  nlohmann::json doc = nlohmann::json::parse(res.body);
  EXPECT_EQ(doc["error"]["code"], 405);
  EXPECT_TRUE(doc["error"]["param"].is_null());
  EXPECT_TRUE(doc["error"]["message"].is_string());
}

// Each row holds a body, its content type, the expected status and the expected message. A null
// type means application/json, and a null message is not compared.
TEST_F(V1RouterTest, HandlersRefuseBodiesWithoutAModelBeforeRouting) {
  // Nothing is enabled: a request that got past the checks would fail routing instead.
  const std::tuple<const char*, const char*, int, const char*> cases[] = {
      {"{}", nullptr, 400, "Missing model field"},
      {R"({"model":7})", nullptr, 400, "Missing model field"},
      {R"(["model"])", nullptr, 400, "Missing model field"},
      {R"({"model":"custom/abc"})", nullptr, 400, "Custom provider model must use custom/{id}/{model}"},
      // The routing's own message as it stands, its last blank included.
      {R"({"model":"custom//m"})", nullptr, 400, "Custom provider not found: "},
      {R"({"model":"ollama/x"})", nullptr, 502, "Ollama is disabled"},
      {"{not json", nullptr, 400, nullptr},
      {R"({"model":"m"})", "text/plain", 415, nullptr},
  };
  // Well-formed JSON with 200 arrays nested inside the object; it must be refused with 400 as an
  // invalid_request_error.
  const std::string deep = R"({"model":"m","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  for (const char* path : {"/v1/chat/completions", "/v1/embeddings", "/v1/rerank"}) {
    web::Response nested = call("POST", path, {{"Content-Type", "application/json"}}, deep);
    EXPECT_EQ(nested.status, 400);
    EXPECT_EQ(nlohmann::json::parse(nested.body)["error"]["type"], "invalid_request_error");
    for (const auto& [body, content_type, status, message] : cases) {
      SCOPED_TRACE(std::string(path) + " " + body);
      web::Response res =
          call("POST", path, {{"Content-Type", content_type ? content_type : "application/json"}}, body);
      EXPECT_EQ(res.status, status);
      nlohmann::json doc = nlohmann::json::parse(res.body);
      EXPECT_EQ(doc["error"]["code"], status);
      if (message != nullptr) {
        EXPECT_EQ(doc["error"]["message"], message);
      }
    }
    // Read on the runtime, after all the refusals: none of them may leave an inference counted as
    // running.
    EXPECT_EQ(lumivane::testing::on_runtime(rt, [&] { return state->status.inferences_in_flight(); }), 0u);
    web::Response get = call("GET", path);
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(nlohmann::json::parse(get.body)["error"]["code"], 405);
  }
}

// The router mounted in the real server, behind the gate, over a real socket.
class V1ServerTest : public ServerTest {
 protected:
  // Call it after the settings are filled in, as the state is created from them here. It returns
  // void because ASSERT_TRUE leaves the function with a bare return.
  void start_gateway() {
    state = state::AppState::create(settings);
    api::StartHooks hooks;
    hooks.static_dir = dir;
    api::StartResult r =
        rt.block_on(api::start(state, gateway::v1_routes::router(state), web::Router{}, std::move(hooks)));
    ASSERT_TRUE(r) << r.error;
    task = *r.task;
    // The server stores the port it really bound, so this is read only after a successful start.
    port = static_cast<std::uint16_t>(state->bound_port.load());
  }
};

TEST_F(V1ServerTest, ModelListAndBodyRejectionThroughTheServer) {
  FakePeer ollama;
  ollama.on("GET", "/v1/models").json(200, list_of({"llama3:8b"}));
  settings.ollama_url = ollama.url();
  settings.lmstudio_enabled = false;
  start_gateway();

  auto list = get("/v1/models");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  nlohmann::json doc = nlohmann::json::parse(list->body);
  ASSERT_EQ(doc["data"].size(), 1u);
  EXPECT_EQ(doc["data"][0]["id"], "ollama/llama3:8b");

  // The body names a model of an enabled source, so only the content type can cause the 415.
  auto rejected = request("POST", "/v1/chat/completions", {{"Host", "127.0.0.1"}, {"Content-Type", "text/plain"}},
                          R"({"model":"ollama/llama3:8b"})");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->status, 415);
  EXPECT_EQ(rejected->header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(rejected->body,
            R"({"error":{"code":415,"message":"Expected request with `Content-Type: application/json`",)"
            R"("param":null,"type":"api_error"}})");
}

// Local chat pages on any port keep the gateway, while the management API is closed to them.
TEST_F(V1ServerTest, PagesOnOtherLoopbackPortsKeepTheGateway) {
  FakePeer ollama;
  ollama.on("GET", "/v1/models").json(200, list_of({"llama3:8b"}));
  settings.ollama_url = ollama.url();
  settings.lmstudio_enabled = false;
  start_gateway();
  const HeaderList page{{"Host", "127.0.0.1"}, {"Origin", "http://localhost:3000"}};
  auto list = get("/v1/models", page);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->header("access-control-allow-origin"), "http://localhost:3000");
  auto settings_read = get("/api/settings", page);
  ASSERT_TRUE(settings_read);
  EXPECT_EQ(settings_read->status, 401);
  // Besides the 401 the management reply names no allowed origin, so the page could not read even
  // the refusal.
  EXPECT_FALSE(settings_read->header("access-control-allow-origin"));
}

}  // namespace
}  // namespace lumivane::api::testing
