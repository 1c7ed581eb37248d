// Model actions (load, unload, unload-all, delete and the delete route's body) against fake
// Ollama, LM Studio and custom servers on loopback.
#include "providers/actions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "adapters/custom/custom.hpp"
#include "config/settings.hpp"
#include "harness/fake_peer.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::providers {
namespace {

using lumivane::testing::FakePeer;
using lumivane::testing::RecordedRequest;
using lumivane::testing::Reply;
using ::testing::HasSubstr;

// Gives each test two fake built-in providers, settings that point at them and a runtime to run
// the actions on. A test registers replies, runs an action through run() and then compares the
// result and the requests the peers recorded.
class ModelActions : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    // One address ends in a slash and the other does not. The tests compare exact paths such as
    // "GET /api/tags", so a doubled slash from joining would show.
    settings.ollama_url = ollama.url() + "/";
    settings.lmstudio_url = lmstudio.url();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // Waits for the coroutine to finish, so a test can look at the recorded requests as soon as
    // this returns.
    return rt.block_on(std::move(task));
  }

  // Method and path of each recorded request, for tests where the order of the calls matters as
  // well as their number.
  static std::vector<std::string> calls(const FakePeer& peer) {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // The id doubles as the name, and the token is fixed, so requests to such a provider are
  // expected to carry "Bearer tk".
  static config::CustomProvider custom(std::string id, const FakePeer& peer, config::CustomApiType type,
                                       bool enabled = true) {
    config::CustomProvider p;
    p.id = id;
    p.name = id;
    p.url = peer.url() + "/";
    p.token = "tk";
    p.enabled = enabled;
    p.api_type = type;
    return p;
  }

  // An Ollama whose only model `name` stays loaded until an unload reaches it.
  void serve_loaded_ollama_model(std::string name) {
    // A test may call this again after an unload has set the flag; without the reset the new model
    // would look unloaded from the start.
    unloaded = false;
    ollama.on("GET", "/api/tags").json(200, R"({"models":[{"name":")" + name + R"("}]})");
    // The flag is read at each request, so the same route lists the model before the unload and an
    // empty list after it.
    ollama.on("GET", "/api/ps").handle([this, name](const RecordedRequest&) {
      return Reply::json(200, unloaded ? R"({"models":[]})" : R"({"models":[{"name":")" + name + R"("}]})");
    });
    ollama.on("POST", "/api/generate").handle([this](const RecordedRequest&) {
      unloaded = true;
      return Reply::json(200, "{}");
    });
    ollama.on("DELETE", "/api/delete").json(200, "");
  }

  FakePeer ollama;
  FakePeer lmstudio;
  ProviderSet set_;  // outlives the runtime's tasks
  // Members are destroyed in reverse order, so the runtime goes before the provider set and the
  // peers declared above it.
  runtime::Runtime rt;
  config::Settings settings;
  // Set by the /api/generate handler and read by the /api/ps handler. It is atomic because
  // handlers may run on another thread than the test.
  std::atomic<bool> unloaded{false};
};

// The failure text of a call, none when it succeeded.
template <class T>
std::optional<std::string> error_of(const support::Result<T>& r) {
  // Turns both outcomes into an optional, so one comparison checks success or the exact message.
  return r ? std::nullopt : std::optional<std::string>(r.error());
}

// Leaves the optional fields unset, so a load with this request shows which values the action
// fills in.
LoadRequest load_request(std::string provider, std::string model) {
  LoadRequest r;
  r.provider = std::move(provider);
  r.model = std::move(model);
  return r;
}

// ---- request bodies ----------------------------------------------------------------------

template <class T>
std::string read_error(const std::string& text) {
  // Text that is accepted gives an empty string, which then fails the comparison with the expected
  // message.
  try {
    json::read_text<T>(text);
  } catch (const json::ReadError& e) {
    return e.message;
  }
  return "";
}

TEST(ActionRequests, ReadersFollowTheBodyRules) {
  // An unknown key such as "extra" is ignored, null reads like a missing field, and num_gpu and
  // keep_alive_seconds accept negative numbers.
  const auto full = json::read_text<LoadRequest>(
      R"({"provider":"ollama","model":"m","context_length":4096,"temperature":0.5,"top_p":null,"num_gpu":-1,
          "use_ttl":false,"keep_alive_seconds":-5,"extra":[1]})");
  EXPECT_EQ(full.context_length, 4096u);
  EXPECT_EQ(full.top_p, std::nullopt);
  EXPECT_EQ(full.num_gpu, -1);
  EXPECT_EQ(full.keep_alive_seconds, -5);
  EXPECT_EQ(full.use_ttl, false);

  const struct {
    std::string error;
    // 4294967296 is one past the largest u32, and -1 is one below the smallest. A body may also be
    // an array in field order, but then it needs the full number of elements: 12 of 13 is refused.
    // Repeating a known field is an error, although unknown ones are not.
    std::string expected;
  } cases[] = {
      {read_error<LoadRequest>("{}"), "missing field `provider`"},
      {read_error<LoadRequest>(R"({"provider":"p"})"), "missing field `model`"},
      {read_error<LoadRequest>(R"({"provider":"p","model":"m","context_length":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {read_error<LoadRequest>(R"({"provider":"p","model":"m","context_length":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {read_error<LoadRequest>(R"({"provider":"p","model":"m","use_ttl":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {read_error<LoadRequest>(R"({"provider":"p","model":"m","model":"n"})"), "duplicate field `model`"},
      {read_error<LoadRequest>(R"(["p","m",1,1,1,1,1,"max",true,1,1,true])"),
       "invalid length 12, expected struct LoadRequest with 13 elements"},
      {read_error<LoadRequest>(R"("p")"), "invalid type: string \"p\", expected struct LoadRequest"},
      {read_error<UnloadRequest>(R"(["p","m"])"), "invalid length 2, expected struct UnloadRequest with 3 elements"},
      {read_error<DeleteRequest>("5"), "invalid type: integer `5`, expected struct DeleteRequest"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);

  // The array form in the order provider, model, instance; null in the last place means no
  // instance was given.
  EXPECT_EQ(json::read_text<DeleteRequest>(R"(["lmstudio","m",null])"), (DeleteRequest{"lmstudio", "m", std::nullopt}));
}

// ---- load --------------------------------------------------------------------------------

TEST_F(ModelActions, OllamaLoadTakesRequestThenDefaultsThenFixedValues) {
  ollama.on("POST", "/api/generate").json(200, "{}");
  // These overrides belong to the very model being loaded, and their values differ from those
  // expected below (1024 against 8192 for the context length), so the test fails if a load starts
  // to apply them.
  settings.model_overrides["ollama:m"] =
      config::ModelOverride{1024, 0.1f, 0.2f, 0.3f, 5, "off", false, 1, 1, true, true};

  auto loaded = run(load_model(set_, settings, load_request("ollama", "m")));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(json::dump(*loaded), R"({"ok":true,"provider":"ollama"})");
  auto sent = ollama.last("/api/generate");
  // The settings are 32-bit floats widened to double, which is why 1.1 appears as
  // 1.100000023841858. Keys are written in alphabetical order, and num_gpu is left out when
  // nothing sets it.
  EXPECT_EQ(sent->body, R"({"keep_alive":300,"model":"m","options":{"num_ctx":8192,"repeat_penalty":1.100000023841858,)"
                        R"("temperature":0.699999988079071,"top_p":0.8999999761581421},"prompt":"","stream":false})");
  EXPECT_FALSE(sent->has_header("Authorization"));

  LoadRequest request = load_request("ollama", "m");
  request.context_length = 2048;
  // 0.5, 0.25 and 1.0 are exact in binary, so they print without the long tails seen above.
  request.temperature = 0.5f;
  request.top_p = 0.25f;
  request.repeat_penalty = 1.0f;
  // -1 must be sent as it is, here and for keep_alive, and not be taken for an unset value.
  request.num_gpu = -1;
  request.keep_alive_seconds = -1;
  request.gpu_offload = "off";  // not for Ollama
  ASSERT_TRUE(run(load_model(set_, settings, request)).has_value());
  EXPECT_EQ(ollama.last("/api/generate")->body,
            R"({"keep_alive":-1,"model":"m","options":{"num_ctx":2048,"num_gpu":-1,"repeat_penalty":1.0,)"
            R"("temperature":0.5,"top_p":0.25},"prompt":"","stream":false})");

  // Replaces the earlier reply for this route. The error text must hold the status and the
  // provider's body unchanged.
  ollama.on("POST", "/api/generate").json(404, R"({"error":"model 'm' not found"})");
  EXPECT_EQ(error_of(run(load_model(set_, settings, load_request("ollama", "m")))),
            R"(Ollama load failed: 404 Not Found {"error":"model 'm' not found"})");
}

TEST_F(ModelActions, LmStudioLoadSendsTheLoadBodyAndAnswersItsReply) {
  lmstudio.on("POST", "/api/v1/models/load").json(200, R"({"status":"loaded","instance_id":"m"})");

  auto loaded = run(load_model(set_, settings, load_request("lmstudio", "m")));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // This is the provider's own reply, not the ok/provider object that an Ollama load returns; only
  // the key order changed, as the dump sorts keys.
  EXPECT_EQ(json::dump(*loaded), R"({"instance_id":"m","status":"loaded"})");
  EXPECT_EQ(
      lmstudio.last("/api/v1/models/load")->body,
      R"({"context_length":8192,"echo_load_config":true,"flash_attention":false,"model":"m","offload_kv_cache_to_gpu":true,"ttl_seconds":3600})");

  LoadRequest request = load_request("lmstudio", "m");
  request.context_length = 4096;
  // Turning the TTL off must drop ttl_seconds from the body altogether, even though 60 is set on
  // the next line.
  request.use_ttl = false;
  request.ttl_seconds = 60;
  request.flash_attention = true;
  // With no explicit offload_kv_cache_to_gpu, "off" here is what makes that field false in the
  // body.
  request.gpu_offload = "off";
  request.temperature = 0.1f;  // not for LM Studio
  ASSERT_TRUE(run(load_model(set_, settings, request)).has_value());
  EXPECT_EQ(
      lmstudio.last("/api/v1/models/load")->body,
      R"({"context_length":4096,"echo_load_config":true,"flash_attention":true,"model":"m","offload_kv_cache_to_gpu":false})");

  // With use_ttl unset, a given ttl_seconds is sent again. gpu_offload is still "off", so the true
  // expected below shows that the explicit offload field wins.
  request.use_ttl.reset();
  request.offload_kv_cache_to_gpu = true;
  ASSERT_TRUE(run(load_model(set_, settings, request)).has_value());
  EXPECT_EQ(
      lmstudio.last("/api/v1/models/load")->body,
      R"({"context_length":4096,"echo_load_config":true,"flash_attention":true,"model":"m","offload_kv_cache_to_gpu":true,"ttl_seconds":60})");
}

// ---- guards ------------------------------------------------------------------------------

TEST_F(ModelActions, GuardsRefuseBeforeAnyProviderCall) {
  FakePeer bridge;
  bridge.on("GET", "/v1/models").json(200, R"({"data":[]})");
  settings.ollama_enabled = false;
  settings.lmstudio_enabled = false;
  // The disabled provider points at the ollama peer, so a call that slipped past the guard would
  // be found in that peer's requests.
  settings.custom_providers = {custom("off", ollama, config::CustomApiType::Ollama, false),
                               custom("oai", bridge, config::CustomApiType::Openai)};

  // Ids are matched by exact case, so "Ollama" is unknown while "ollama" is merely disabled. A
  // disabled custom provider is reported as unknown too, unlike a disabled built-in one.
  const std::string unknown = "Unknown provider: ";
  const struct {
    std::string action;
    std::string provider;
    std::string error;
  } cases[] = {
      {"load", "ollama", "Ollama is disabled"},
      {"load", "lmstudio", "LM Studio is disabled"},
      {"load", "Ollama", unknown + "Ollama"},
      {"load", "off", unknown + "off"},
      {"load", "oai", "Load not supported for OpenAI-compatible custom providers (bridge only)"},
      {"unload", "Ollama", unknown + "Ollama"},
      {"unload", "off", unknown + "off"},
      {"unload", "oai", "Unload not supported for OpenAI-compatible custom providers (bridge only)"},
      {"delete", "ollama", "Ollama is disabled"},
      {"delete", "lmstudio", "LM Studio is disabled"},
      {"delete", "LMStudio", unknown + "LMStudio"},
      {"delete", "off", unknown + "off"},
      {"delete", "oai", "Delete not supported for OpenAI-compatible custom providers (bridge only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.provider);
    std::optional<std::string> error;
    if (c.action == "load") error = error_of(run(load_model(set_, settings, load_request(c.provider, "m"))));
    // An instance id is given here and for the delete, so a missing id cannot be the reason for
    // the refusal.
    if (c.action == "unload") error = error_of(run(unload_model(set_, settings, UnloadRequest{c.provider, "m", "i"})));
    if (c.action == "delete") error = error_of(run(delete_model(set_, settings, DeleteRequest{c.provider, "m", "i"})));
    EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(ollama.requests().empty());
  EXPECT_TRUE(lmstudio.requests().empty());
  EXPECT_EQ(bridge.count("POST", "/api/generate"), 0u);

  // Unloads of the built-in providers have no enabled guard.
  ollama.on("POST", "/api/generate").json(200, "{}");
  // An Ollama unload asks /api/ps after its request, so the model must be absent from this list.
  ollama.on("GET", "/api/ps").json(200, R"({"models":[]})");
  lmstudio.on("POST", "/api/v1/models/unload").json(200, "{}");
  EXPECT_TRUE(run(unload_model(set_, settings, UnloadRequest{"ollama", "m", std::nullopt})).has_value());
  EXPECT_TRUE(run(unload_model(set_, settings, UnloadRequest{"lmstudio", "m", " i "})).has_value());
  // Ollama is told to unload by an empty prompt with keep_alive 0, on the same route that loads a
  // model.
  EXPECT_EQ(ollama.last("/api/generate")->body, R"({"keep_alive":0,"model":"m","prompt":"","stream":false})");
  // The blanks around " i " are trimmed before the id is sent.
  EXPECT_EQ(lmstudio.last("/api/v1/models/unload")->body, R"({"instance_id":"i"})");
  EXPECT_EQ(error_of(run(unload_model(set_, settings, UnloadRequest{"lmstudio", "m", std::nullopt}))),
            "Missing required field 'instance_id'");
}

TEST_F(ModelActions, OllamaTypeCustomProvidersUseTheirUrlAndToken) {
  FakePeer lab;
  lab.on("GET", "/api/tags").json(200, R"({"models":[]})");
  lab.on("POST", "/api/generate").json(200, "{}");
  lab.on("GET", "/api/ps").json(200, R"({"models":[]})");
  // Both entries have the id "lab" and the first is disabled, so the lookup must pass over it and
  // reach the enabled one.
  settings.custom_providers = {custom("lab", lab, config::CustomApiType::Ollama, false),
                               custom("lab", lab, config::CustomApiType::Auto)};

  auto loaded = run(load_model(set_, settings, load_request("lab", "m")));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(json::dump(*loaded), R"({"ok":true,"provider":"lab"})");
  EXPECT_TRUE(run(unload_model(set_, settings, UnloadRequest{"lab", "m", std::nullopt})).has_value());
  // For a provider of type Auto, both the load and the unload first ask /api/tags; the unload also
  // looks at /api/ps afterwards.
  EXPECT_EQ(calls(lab), (std::vector<std::string>{"GET /api/tags", "POST /api/generate", "GET /api/tags",
                                                  "POST /api/generate", "GET /api/ps"}));
  // The token must go with every request, including the /api/tags and /api/ps queries around the
  // action itself.
  for (const auto& r : lab.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tk") << r.path;
  EXPECT_TRUE(ollama.requests().empty());
}

// ---- unload-all --------------------------------------------------------------------------

TEST_F(ModelActions, UnloadAllGoesOnAfterFailuresAndJoinsThem) {
  ollama.on("GET", "/api/tags").json(200, R"({"models":[{"name":"a"},{"name":"idle"}]})");
  // Only "a" is listed as loaded; "idle" is installed but must get no unload.
  ollama.on("GET", "/api/ps").json(200, R"({"models":[{"name":"a"}]})");
  ollama.on("POST", "/api/generate").text(500, "busy");
  // Three kinds of record: "b" is loaded with an instance id, "c" is loaded without one, and "d"
  // is not loaded.
  lmstudio.on("GET", "/api/v1/models").json(200, R"({"models":[
      {"key":"b","state":"loaded","instance_id":"b:1"},{"key":"c","state":"loaded"},{"key":"d"}]})");
  lmstudio.on("POST", "/api/v1/models/unload").json(400, R"({"error":{"message":"boom"}})");

  auto result = run(unload_all(set_, settings));

  // The failures are joined with "; " in the order they are met: Ollama's "a", then "b", then "c".
  EXPECT_EQ(error_of(result),
            "Ollama unload failed: 500 Internal Server Error busy; boom; Missing required field 'instance_id'");
  EXPECT_EQ(ollama.count("POST", "/api/generate"), 1u);
  // Only "b" leads to a request: "c" fails for want of an id before anything is sent, and "d" is
  // skipped.
  EXPECT_EQ(lmstudio.count("POST", "/api/v1/models/unload"), 1u);
  EXPECT_EQ(lmstudio.last("/api/v1/models/unload")->body, R"({"instance_id":"b:1"})");

  // Nothing loaded: only the refresh reaches the providers.
  ollama.reset();
  lmstudio.reset();
  ollama.on("GET", "/api/tags").json(200, R"({"models":[{"name":"a"}]})");
  lmstudio.on("GET", "/api/v1/models").json(200, R"({"models":[{"key":"b"}]})");
  EXPECT_TRUE(run(unload_all(set_, settings)).has_value());
  EXPECT_EQ(calls(ollama), (std::vector<std::string>{"GET /api/tags", "GET /api/ps", "GET /api/version"}));
  EXPECT_EQ(calls(lmstudio), std::vector<std::string>{"GET /api/v1/models"});

  // A failure with an empty message still fails the whole call, and keeps its separator.
  lmstudio.reset();
  lmstudio.on("GET", "/api/v1/models").json(200, R"({"models":[
      {"key":"b","state":"loaded","instance_id":"b:1"},{"key":"c","state":"loaded","instance_id":"c:1"}]})");
  lmstudio.on("POST", "/api/v1/models/unload").json(400, R"({"error":{"message":""}})");
  auto empty = run(unload_all(set_, settings));
  EXPECT_FALSE(empty.has_value());
  // Two empty messages joined by "; " leave just the separator. An action that judged failure by
  // looking at each message's text would miss both.
  EXPECT_EQ(empty.error(), "; ");
}

// ---- delete ------------------------------------------------------------------------------

TEST_F(ModelActions, OllamaDeleteUnloadsALoadedModelFirst) {
  serve_loaded_ollama_model("a:1");
  auto deleted = run(delete_model(set_, settings, DeleteRequest{"ollama", "a:1", std::nullopt}));
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(json::dump(*deleted), R"({"ok":true,"provider":"ollama"})");
  // The first four calls refresh the provider's state, the POST unloads the model, /api/ps is
  // asked again, and only then is the delete sent.
  EXPECT_EQ(calls(ollama),
            (std::vector<std::string>{"GET /api/tags", "GET /api/ps", "POST /api/show", "GET /api/version",
                                      "POST /api/generate", "GET /api/ps", "DELETE /api/delete"}));
  EXPECT_EQ(ollama.last("/api/delete")->body, R"({"name":"a:1"})");

  // Another letter case does not find the loaded record: only the delete is sent.
  ollama.reset();
  serve_loaded_ollama_model("a:1");
  // The peer still reports "a:1" as loaded, but records are compared by exact case, so "A:1"
  // counts as not loaded and is passed on as written.
  ASSERT_TRUE(run(delete_model(set_, settings, DeleteRequest{"ollama", "A:1", std::nullopt})).has_value());
  EXPECT_EQ(ollama.count("POST", "/api/generate"), 0u);
  EXPECT_EQ(ollama.last("/api/delete")->body, R"({"name":"A:1"})");

  // A failed unload stops the delete.
  ollama.on("POST", "/api/generate").text(500, "in use");
  EXPECT_EQ(error_of(run(delete_model(set_, settings, DeleteRequest{"ollama", "a:1", std::nullopt}))),
            "Ollama unload failed: 500 Internal Server Error in use");
  // The one delete counted is that of "A:1" above; the failed call added none.
  EXPECT_EQ(ollama.count("DELETE", "/api/delete"), 1u);
}

TEST_F(ModelActions, LmStudioDeleteOnlyUnloadsAndSaysSo) {
  // The dash is given as its UTF-8 bytes in an ordinary literal, because escapes are not processed
  // inside the raw strings around it.
  const std::string note = R"({"note":"LM Studio has no delete API )"
                           "\xE2\x80\x94"
                           R"( model unloaded only. Remove files from LM Studio UI.","ok":true,"provider":"lmstudio"})";
  lmstudio.on("POST", "/api/v1/models/unload").json(200, "{}");
  // A model that is not loaded succeeds with nothing sent. For a loaded one the record's own
  // instance id wins ("rec:1" over "req:1"), the request's id is used when the record has none,
  // and a missing or empty id is an error.
  const struct {
    const char* rows;
    std::optional<std::string> request_instance;
    std::optional<std::string> unloaded;  // the instance sent, none when nothing is sent
    std::optional<std::string> error;
  } cases[] = {
      {R"([{"key":"m"}])", "req:1", std::nullopt, std::nullopt},
      {R"([{"key":"m","loaded_instances":[{"id":"rec:1"}]}])", "req:1", "rec:1", std::nullopt},
      {R"([{"key":"m","state":"loaded"}])", "req:1", "req:1", std::nullopt},
      {R"([{"key":"m","state":"loaded"}])", std::nullopt, std::nullopt, "Missing required field 'instance_id'"},
      {R"([{"key":"m","state":"loaded"}])", "", std::nullopt, "Missing required field 'instance_id'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    lmstudio.on("GET", "/api/v1/models").json(200, std::string(R"({"models":)") + c.rows + "}");
    // The peer's count keeps growing over the cases, so each case checks only the difference it
    // makes.
    const std::size_t before = lmstudio.count("POST", "/api/v1/models/unload");
    auto deleted = run(delete_model(set_, settings, DeleteRequest{"lmstudio", "m", c.request_instance}));
    EXPECT_EQ(error_of(deleted), c.error);
    // The failing cases hold no value to dump; the successful ones must carry the same note
    // whether or not an unload was sent.
    if (deleted.has_value()) {
      EXPECT_EQ(json::dump(*deleted), note);
    }
    EXPECT_EQ(lmstudio.count("POST", "/api/v1/models/unload"), before + (c.unloaded ? 1 : 0));
    if (c.unloaded) {
      EXPECT_EQ(lmstudio.last("/api/v1/models/unload")->body, R"({"instance_id":")" + *c.unloaded + R"("})");
    }
  }
}

}  // namespace
}  // namespace lumivane::providers
