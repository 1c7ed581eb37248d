/*
 * Turns the model name in a client's request into a provider, an upstream model name, addresses
 * and headers, and checks each result. The table tests call the resolver directly on settings and
 * a status snapshot built in memory and compare outcomes as text. Smaller tests cover the token
 * header, the client's time limits and the reading of model lists. The live tests put the same
 * settings and snapshot into a real shared state on a running runtime and look at what fake
 * providers receive. The expected rows depend on the order, spelling, slashes and tokens of the
 * shared fixtures, so a change there affects many of them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "gateway/routing.hpp"
#include "gateway/v1_routes.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"
#include "web/message.hpp"
#include "web/router.hpp"

namespace lumivane::gateway::v1_routes {
namespace {

using config::CustomApiType;
using config::CustomProvider;
using routing::ResolvedRoute;
using routing::RouteFailure;
using routing::RouteOutcome;

state::ModelRecord record(std::string provider, std::string name) {
  state::ModelRecord r;
  // The id is joined first, because the two moves below empty the strings it is made from.
  r.id = provider + ":" + name;
  r.provider = std::move(provider);
  r.name = std::move(name);
  return r;
}

CustomProvider custom(std::string id, std::string name, std::string url, std::optional<std::string> token, bool enabled,
                      CustomApiType type) {
  CustomProvider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.url = std::move(url);
  p.token = std::move(token);
  p.enabled = enabled;
  p.api_type = type;
  return p;
}

// Settings shared by the resolver tests, with an entry for each special case. The live tests
// replace the URL of the first custom provider by its index, so "abc" has to stay in front.
config::Settings routing_settings() {
  config::Settings s;
  // Two slashes at the end show that all of them are removed, not just one; the expected base is
  // kOllama.
  s.ollama_url = "http://127.0.0.1:11434//";
  s.lmstudio_url = "http://127.0.0.1:1234/";
  s.lmstudio_token = "lm-tok";
  s.bridge.default_provider = "ollama";
  // The four values cover a built-in label, a bare custom id, a name that exists nowhere and the
  // "custom:" form of a provider that is switched off.
  s.bridge.model_provider_map = {
      {"phi3", "lmstudio"}, {"boxed", "abc"}, {"ghost", "mystery"}, {"offmodel", "custom:off"}};
  // The tokens are odd on purpose. " sk-1" keeps its leading space and leads to "Bearer  sk-1"
  // with two spaces, the blank one sends no header, and the one with a line break cannot be sent,
  // while a tab can.
  s.custom_providers = {
      custom("abc", "Abc Box", "http://10.0.0.5:8000/", " sk-1", true, CustomApiType::Openai),
      // A later entry with the same id is never used.
      custom("abc", "Shadow", "http://10.9.9.9", "other", false, CustomApiType::AsIs),
      custom("raw", "Raw Server", "http://10.0.0.6/v1/", "   ", true, CustomApiType::AsIs),
      custom("off", "Off Server", "http://10.0.0.7", std::nullopt, false, CustomApiType::Auto),
      custom("ctl", "Control", "http://10.0.0.8", "a\nb", true, CustomApiType::Ollama),
      custom("tabbed", "Tabbed", "http://10.0.0.9", "a\tb", true, CustomApiType::Auto),
  };
  return s;
}

state::StatusSnapshot routing_snapshot() {
  state::StatusSnapshot snap;
  // The order counts. "Mistral:7b" and "mistral:7b" differ only in case and belong to different
  // providers, so a lookup without a provider takes the ollama record. "phi3" is listed under
  // ollama although the bridge map sends it to lmstudio, which shows which of the two comes first.
  snap.models = {
      record("ollama", "llama3:latest"),
      record("ollama", "Mistral:7b"),
      record("ollama", "phi3"),
      record("lmstudio", "mistral:7b"),
      record("lmstudio", "qwen2.5-7b-instruct"),
      record("abc", "org/Model"),
  };
  return snap;
}

http::Headers bearer(std::string value) { return http::Headers{{"Authorization", std::move(value)}}; }

// The provider is given by its label, and the label is part of the comparison: "abc" and
// "custom:abc" lead to the same server but count as different results.
ResolvedRoute route(http::Headers headers, std::string provider, std::string model, std::string base,
                    std::string root) {
  return ResolvedRoute{std::move(headers), providers::ProviderRef::of_label(provider), std::move(model), std::move(base),
                       std::move(root)};
}

const std::string kOllama = "http://127.0.0.1:11434";
const std::string kLms = "http://127.0.0.1:1234";

// Turns an outcome into one line, so that a failing row prints both sides in readable form. A
// failure becomes "502 Ollama is disabled"; a route lists headers, label, model, base and root.
// Headers are written in their stored order, so a different order would also count as a
// difference.
std::string describe(const RouteOutcome& o) {
  if (auto* f = std::get_if<RouteFailure>(&o)) return std::to_string(f->status) + " " + f->message;
  const auto& r = std::get<ResolvedRoute>(o);
  std::string h;
  for (const auto& [k, v] : r.headers) h += k + "=" + v + ";";
  return "route{" + h + " | " + r.provider.label() + " | " + r.model + " | " + r.base_url + " | " + r.openai_root + "}";
}

// The name is tried as a prefixed form first, then as a key of the bridge map, then in the
// snapshot, and last it goes to the default provider. Each group of rows stops at one of these
// steps.
TEST(ResolveRoute, RequestedModelTable) {
  const config::Settings settings = routing_settings();
  const state::StatusSnapshot snapshot = routing_snapshot();
  struct Case {
    const char* requested;
    RouteOutcome expected;
  };
  // "PHI3" misses the map, whose keys are exact, and finds the ollama record "phi3" in the
  // snapshot. "llama3" is in neither, because the record is called "llama3:latest"; it goes to the
  // default provider ollama, and only there is it completed to that name. "lmstudio/MISTRAL:7B"
  // looks at lmstudio records alone and so gets "mistral:7b", not the earlier ollama record.
  // "custom/abc/" has an empty model and is accepted, while "custom/abc" lacks the second slash
  // and is refused.
  const Case cases[] = {
      // Prefixed forms, made canonical against the snapshot.
      {"ollama/llama3", route({}, "ollama", "llama3:latest", kOllama, kOllama + "/v1")},
      {"ollama/", route({}, "ollama", "", kOllama, kOllama + "/v1")},
      {"lmstudio/qwen2.5-7b-instruct",
       route(bearer("Bearer lm-tok"), "lmstudio", "qwen2.5-7b-instruct", kLms, kLms + "/v1")},
      {"lmstudio/MISTRAL:7B", route(bearer("Bearer lm-tok"), "lmstudio", "mistral:7b", kLms, kLms + "/v1")},
      // Prefix tests are case-sensitive: the whole text goes to the default provider.
      {"OLLAMA/llama3", route({}, "ollama", "OLLAMA/llama3", kOllama, kOllama + "/v1")},
      // "lmstudio" without a slash is no prefixed form.
      {"lmstudio", route({}, "ollama", "lmstudio", kOllama, kOllama + "/v1")},
      // custom/{id}/{model}: the model keeps further slashes; the token goes out as stored.
      {"custom/abc/org/model",
       route(bearer("Bearer  sk-1"), "custom:abc", "org/Model", "http://10.0.0.5:8000", "http://10.0.0.5:8000/v1")},
      {"custom/abc/",
       route(bearer("Bearer  sk-1"), "custom:abc", "", "http://10.0.0.5:8000", "http://10.0.0.5:8000/v1")},
      {"custom/abc", RouteFailure{400, "Custom provider model must use custom/{id}/{model}"}},
      {"custom/", RouteFailure{400, "Custom provider model must use custom/{id}/{model}"}},
      {"custom//m", RouteFailure{400, "Custom provider not found: "}},
      {"custom/nope/x", RouteFailure{400, "Custom provider not found: nope"}},
      {"custom/off/x", RouteFailure{502, "Custom provider disabled: Off Server"}},
      // "as_is": the URL without trailing "/" is both the base and the root; a blank token sends nothing.
      {"custom/raw/x", route({}, "custom:raw", "x", "http://10.0.0.6/v1", "http://10.0.0.6/v1")},
      // A token that cannot be a header value is dropped; a tab is allowed.
      {"custom/ctl/m", route({}, "custom:ctl", "m", "http://10.0.0.8", "http://10.0.0.8/v1")},
      {"custom/tabbed/m", route(bearer("Bearer a\tb"), "custom:tabbed", "m", "http://10.0.0.9", "http://10.0.0.9/v1")},
      // The bridge map comes before the snapshot, and only for an exact key.
      {"phi3", route(bearer("Bearer lm-tok"), "lmstudio", "phi3", kLms, kLms + "/v1")},
      {"PHI3", route({}, "ollama", "phi3", kOllama, kOllama + "/v1")},
      // A bare custom id from the map keeps the bare id as the provider.
      {"boxed", route(bearer("Bearer  sk-1"), "abc", "boxed", "http://10.0.0.5:8000", "http://10.0.0.5:8000/v1")},
      {"ghost", RouteFailure{400, "Unknown provider: mystery"}},
      {"offmodel", RouteFailure{502, "Custom provider disabled: Off Server"}},
      // Snapshot lookup ignoring ASCII case: the first record in the snapshot wins, under its own name.
      {"mistral:7B", route({}, "ollama", "Mistral:7b", kOllama, kOllama + "/v1")},
      {"ORG/MODEL",
       route(bearer("Bearer  sk-1"), "abc", "org/Model", "http://10.0.0.5:8000", "http://10.0.0.5:8000/v1")},
      // Not listed under that exact name: the default provider, then the canonical name.
      {"llama3", route({}, "ollama", "llama3:latest", kOllama, kOllama + "/v1")},
      {"unknown-model", route({}, "ollama", "unknown-model", kOllama, kOllama + "/v1")},
      {"", route({}, "ollama", "", kOllama, kOllama + "/v1")},
  };
  // Each row is resolved with the same settings and snapshot, so the rows do not depend on each
  // other's order.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(routing::resolve_with(settings, snapshot, c.requested)), describe(c.expected))
        << "requested: " << c.requested;
  }
}

// A provider that is switched off ends the resolution with a 502; no other provider is tried in
// its place, not even for a name that was only mapped or sent there by default.
TEST(ResolveRoute, SwitchedOffBuiltInsAndDefaultProviders) {
  const state::StatusSnapshot snapshot = routing_snapshot();
  config::Settings s = routing_settings();
  s.ollama_enabled = false;
  s.lmstudio_enabled = false;
  // A custom provider named like a built-in one is never reached through the bare label.
  s.custom_providers.push_back(
      custom("ollama", "Fake Ollama", "http://10.1.1.1", std::nullopt, true, CustomApiType::Openai));

  // The last row shows the one way to the custom provider called "ollama": its full "custom/"
  // form. It is enabled and has a URL of its own, so the switch of the built-in one does not
  // affect it.
  const std::pair<const char*, RouteOutcome> cases[] = {
      {"unknown-model", RouteFailure{502, "Ollama is disabled"}},
      {"ollama/llama3", RouteFailure{502, "Ollama is disabled"}},
      {"lmstudio/x", RouteFailure{502, "LM Studio is disabled"}},
      {"phi3", RouteFailure{502, "LM Studio is disabled"}},
      {"custom/ollama/x", route({}, "custom:ollama", "x", "http://10.1.1.1", "http://10.1.1.1/v1")},
  };
  for (const auto& [requested, expected] : cases) {
    EXPECT_EQ(describe(routing::resolve_with(s, snapshot, requested)), describe(expected)) << requested;
  }

  // A default provider that is a bare custom id, and one that names nothing.
  s.bridge.default_provider = "raw";
  // "anything" has no prefix, no map entry and no record, so the default provider decides. The
  // label stays the bare "raw", and an "as_is" provider gets no "/v1" added to its root.
  EXPECT_EQ(describe(routing::resolve_with(s, snapshot, "anything")),
            describe(route({}, "raw", "anything", "http://10.0.0.6/v1", "http://10.0.0.6/v1")));
  // A wrong default shows up only now, when a name actually falls through to it, and is answered
  // with 400 rather than 502.
  s.bridge.default_provider = "nowhere";
  EXPECT_EQ(describe(routing::resolve_with(s, snapshot, "anything")),
            describe(RouteFailure{400, "Unknown provider: nowhere"}));
}

// The type of a custom provider decides whether "/v1" is added. If a built-in label were looked up
// among the custom providers by id, the "as_is" entries here would take the "/v1" away from the
// built-in roots.
TEST(ResolveRoute, BuiltInLabelsIgnoreCustomProvidersOfTheSameId) {
  const state::StatusSnapshot snapshot = routing_snapshot();
  config::Settings s = routing_settings();
  // "as_is" custom providers whose ids are the built-in labels: the built-ins keep "/v1".
  s.custom_providers.push_back(custom("ollama", "Fake", "http://10.1.1.1", std::nullopt, true, CustomApiType::AsIs));
  // This entry has no token, so the "lm-tok" header expected below can only come from the built-in
  // settings.
  s.custom_providers.push_back(custom("lmstudio", "Fake", "http://10.1.1.2", std::nullopt, true, CustomApiType::AsIs));
  // The same id gives two results: the bare prefix reaches the built-in server with "/v1", the
  // "custom/" form reaches the other address without it.
  const std::pair<const char*, RouteOutcome> cases[] = {
      {"ollama/llama3", route({}, "ollama", "llama3:latest", kOllama, kOllama + "/v1")},
      {"lmstudio/x", route(bearer("Bearer lm-tok"), "lmstudio", "x", kLms, kLms + "/v1")},
      {"custom/ollama/x", route({}, "custom:ollama", "x", "http://10.1.1.1", "http://10.1.1.1")},
  };
  for (const auto& [requested, expected] : cases) {
    EXPECT_EQ(describe(routing::resolve_with(s, snapshot, requested)), describe(expected)) << requested;
  }
}

// Unlike a custom provider's token, a blank one is not left out here: an empty string still sends
// "Bearer " with nothing behind it. Only a missing token, or one that cannot stand in a header,
// sends no header.
TEST(ProviderEndpoint, LmStudioTokenIsSentAsStored) {
  config::Settings s;
  s.lmstudio_url = "http://h:1/";
  // " t " keeps both spaces, so "Bearer  t " has two in the middle and one at the end. The
  // carriage return in the last row is not allowed in a header value, and the whole header is
  // dropped instead of being altered.
  const std::pair<std::optional<std::string>, http::Headers> cases[] = {
      {std::nullopt, {}},
      {"", bearer("Bearer ")},
      {" t ", bearer("Bearer  t ")},
      {"a\rb", {}},
  };
  for (const auto& [token, headers] : cases) {
    s.lmstudio_token = token;
    auto out = routing::provider_endpoint(s, providers::ProviderRef::lmstudio());
    // Stops before std::get, which would throw on a failure and hide which token caused it.
    ASSERT_TRUE(std::holds_alternative<routing::Endpoint>(out));
    EXPECT_EQ(std::get<routing::Endpoint>(out), (routing::Endpoint{"http://h:1", headers})) << token.value_or("<none>");
  }
}

// A generation may run longer than any fixed total: only 300 s of silence end it.
TEST(HttpClient, HasOnlyTheSilenceLimit) {
  const http::Client c = routing::http_client();
  EXPECT_EQ(c.options().idle_timeout, std::chrono::milliseconds(300'000));
  EXPECT_FALSE(c.options().total_timeout.has_value());
  EXPECT_FALSE(c.options().connect_timeout.has_value());
  EXPECT_TRUE(c.options().default_headers.empty());
}

TEST(Endpoints, ModelListReadsEveryElementStringIdsOrUnknown) {
  // In the first row five elements give five entries in the same order: 7 is no string, the third
  // has no id and "c" is no object, yet each keeps its place as "unknown". The 404 row has a
  // perfect list that is ignored because of the status. If `data` is not an array, or the body is
  // no JSON, the list is empty and nothing is thrown.
  const std::tuple<int, const char*, std::vector<std::string>> cases[] = {
      {200,
       R"({"data":[{"id":"a"},{"id":7},{"name":"b"},"c",{"id":"d","x":1}]})",
       {"a", "unknown", "unknown", "unknown", "d"}},
      {204, R"({"data":[]})", {}},
      {404, R"({"data":[{"id":"a"}]})", {}},
      {200, R"({"data":{"id":"a"}})", {}},
      {200, R"([{"id":"a"}])", {}},
      {200, "not json", {}},
      {200, "", {}},
  };
  for (const auto& [status, body, ids] : cases) {
    EXPECT_EQ(routing::endpoints::model_ids(status, body), ids) << status << " " << body;
  }
}

// The whole road: resolve against the live state, then talk to the provider with the route.
class LiveRouting : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  void TearDown() override { rt.stop(); }
  runtime::Runtime rt;
};

// The route is taken by value and the client is a local, so both stay alive in the coroutine's
// frame until the answer has arrived.
boost::asio::awaitable<http::Result<http::Response>> list_models(ResolvedRoute r) {
  http::Request req;
  // The path is added to the OpenAI root and not to the base, so an "as_is" provider is asked
  // under its URL as configured.
  req.url = routing::endpoints::models_url(r.openai_root);
  req.headers = r.headers;
  const http::Client client = routing::http_client();
  co_return co_await client.send(std::move(req));
}

TEST_F(LiveRouting, ResolvesFromStateAndReachesTheProvider) {
  testing::FakePeer peer;
  peer.on("GET", "/v1/models").json(200, R"({"object":"list","data":[{"id":"org/Model"},{"id":"other"}]})");

  config::Settings s = routing_settings();
  // Points "abc" at the fake provider. The added slash has to disappear again, since the base is
  // compared with peer.url() below.
  s.custom_providers[0].url = peer.url() + "/";
  auto state = state::AppState::create(s);
  // The status service belongs to the runtime thread, so the snapshot is put in place there. The
  // call waits for the result, which is why the lambda may capture by reference.
  lumivane::testing::on_runtime(
      rt, [&] { state->status.replace_provider_snapshot(routing_snapshot(), state::Stamp::Keep); });
  // Resolving reads the live settings and the status, so it runs on the runtime thread as well.
  auto resolve_now = [&](std::string requested) {
    return lumivane::testing::on_runtime(rt, [&] { return routing::resolve_route(*state, requested); });
  };

  // The snapshot lists "org/Model" for abc, so the client's spelling is corrected before the
  // provider sees it.
  RouteOutcome out = resolve_now("custom/abc/ORG/model");
  // The outcome is printed on failure, and the test ends here because std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<ResolvedRoute>(out)) << describe(out);
  const ResolvedRoute r = std::get<ResolvedRoute>(out);
  EXPECT_EQ(r.provider.label(), "custom:abc");
  EXPECT_EQ(r.model, "org/Model");
  EXPECT_EQ(r.base_url, peer.url());
  EXPECT_EQ(r.openai_root, peer.url() + "/v1");

  auto res = rt.block_on(list_models(r));
  ASSERT_TRUE(res.has_value()) << res.error().text;
  EXPECT_EQ(routing::endpoints::model_ids(res.value().status, res.value().body),
            (std::vector<std::string>{"org/Model", "other"}));
  ASSERT_EQ(peer.requests().size(), 1u);
  // The header reaches the provider with both spaces: the one after "Bearer" and the one that is
  // part of the stored token. Neither the client nor the transport trims it.
  EXPECT_EQ(peer.requests()[0].header("Authorization"), std::optional<std::string>("Bearer  sk-1"));

  // A settings change is seen by the next resolution: nothing is cached.
  lumivane::testing::on_runtime(rt, [&] {
    // A copy is changed and then set as a whole, all on the runtime thread, so a resolution sees
    // either the old settings or the new ones.
    config::Settings changed = state->settings.live();
    changed.custom_providers[0].enabled = false;
    state->settings.set_live(std::move(changed));
  });
  // The route `r` obtained earlier is a copy and does not change. Only the new resolution fails,
  // and its message uses the provider's name, not its id.
  EXPECT_EQ(describe(resolve_now("custom/abc/x")), describe(RouteFailure{502, "Custom provider disabled: Abc Box"}));
}

// What a provider receives for each kind of /v1 request: the path under its OpenAI root ("/v1"
// added to the URL, or the URL as configured for an "as_is" provider), and the client's body
// with the provider's name of the model; a chat the gateway reads itself asks for a stream
// with usage, whatever the client's stream options were.
TEST_F(LiveRouting, TheProviderGetsTheRequestUnderItsRoot) {
  // Two servers, one for each way of building the root, so a request sent to the wrong provider
  // shows up in the counts.
  testing::FakePeer openai;
  testing::FakePeer raw;
  // A complete stream in two events, a chunk with a finish reason and the end mark. It is sent for
  // a client that asked for no stream, because the gateway reads the chat as a stream itself.
  const std::string chunk =
      R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"org/Model",)"
      R"("choices":[{"index":0,"delta":{"content":"hi"},"finish_reason":"stop"}]})"
      "\n\ndata: [DONE]\n\n";
  openai.on("POST", "/v1/chat/completions").header("Content-Type", "text/event-stream").body(chunk);
  openai.on("POST", "/v1/embeddings").json(200, R"({"object":"list","data":[]})");
  raw.on("POST", "/api/rerank").json(200, R"({"results":[]})");

  config::Settings s = routing_settings();
  // The roots become the first URL with "/v1" and the second with "/api". A request to /v1/rerank
  // therefore arrives at "/api/rerank".
  s.custom_providers = {custom("abc", "Abc", openai.url() + "/", std::nullopt, true, CustomApiType::Openai),
                        custom("raw", "Raw", raw.url() + "/api/", std::nullopt, true, CustomApiType::AsIs)};
  auto state = state::AppState::create(s);
  lumivane::testing::on_runtime(
      rt, [&] { state->status.replace_provider_snapshot(routing_snapshot(), state::Stamp::Keep); });
  // The handler is called directly without a listening socket; only the way to the providers uses
  // real connections.
  web::Handler handler = router(state).into_handler();
  // Waits for the whole answer, so the requests reach the fake providers one after another and can
  // be checked by index.
  auto post = [&](std::string path, std::string body) {
    web::Request req = web::Request::make("POST", std::move(path), {{"Content-Type", "application/json"}},
                                          std::move(body));
    return rt.block_on(handler(std::move(req)));
  };

  web::Response chat = post("/v1/chat/completions",
                            R"({"model":"custom/abc/ORG/MODEL","messages":[],"stream":false,)"
                            R"("stream_options":{"include_usage":false,"x":1}})");
  EXPECT_EQ(chat.status, 200) << chat.body;
  // "e" is not in the snapshot, so there is nothing to correct: the provider gets the name as
  // written, without the "custom/abc/" in front.
  EXPECT_EQ(post("/v1/embeddings", R"({"model":"custom/abc/e","input":"x"})").status, 200);
  EXPECT_EQ(post("/v1/rerank", R"({"model":"custom/raw/r","query":"q","documents":[]})").status, 200);

  // The count is checked first because the lines below index into the list.
  ASSERT_EQ(openai.requests().size(), 2u);
  EXPECT_EQ(openai.requests()[0].path, "/v1/chat/completions");
  // Comparing parsed values leaves the order of keys open. The model is now "org/Model", `stream`
  // has turned from false to true, and the client's stream options are replaced as a whole:
  // include_usage is true and its "x" is gone.
  EXPECT_EQ(nlohmann::json::parse(openai.requests()[0].body),
            nlohmann::json::parse(R"({"model":"org/Model","messages":[],"stream":true,)"
                                  R"("stream_options":{"include_usage":true}})"));
  EXPECT_EQ(openai.requests()[1].path, "/v1/embeddings");
  // Outside chat only the model name changes; no stream fields are added to the body.
  EXPECT_EQ(nlohmann::json::parse(openai.requests()[1].body), nlohmann::json::parse(R"({"model":"e","input":"x"})"));
  ASSERT_EQ(raw.requests().size(), 1u);
  EXPECT_EQ(raw.requests()[0].path, "/api/rerank");
  EXPECT_EQ(nlohmann::json::parse(raw.requests()[0].body),
            nlohmann::json::parse(R"({"model":"r","query":"q","documents":[]})"));
}

}  // namespace
}  // namespace lumivane::gateway::v1_routes
