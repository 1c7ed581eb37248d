// Model capabilities: features, parameter parsing, and the capabilities call on every provider
// kind against fake Ollama, LM Studio and custom servers on loopback.
#include "providers/capabilities.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/settings.hpp"
#include "harness/fake_peer.hpp"
#include "json/reader.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::providers::capabilities {
namespace {

using config::CustomApiType;
using lumivane::testing::closed_port;
using lumivane::testing::FakePeer;
using ::testing::StartsWith;

using Features = std::vector<std::string>;

// ---- pure steps ----------------------------------------------------------------------------

TEST(InferFeatures, WordsOfTheNameAndTheExtraText) {
  // The comparison is on whole vectors, so order counts: in these cases the features come out
  // alphabetically, whatever order the matching words stand in. "QWQ-FUNCTION-PIXTRAL-E5-small"
  // names reasoning first, yet "embeddings" leads the expected list.
  struct Case {
    std::string name;
    std::optional<std::string> extra;
    Features expected;
  };
  // The three llama3.2 rows separate the two inputs: the name alone gives nothing, so what the
  // later two rows expect must come from the extra text.
  const std::vector<Case> cases = {
      {"qwen3:8b", std::nullopt, {"reasoning"}},
      {"llava:7b", std::nullopt, {"vision"}},
      {"nomic-embed-text", std::nullopt, {"embeddings"}},
      {"hermes3", std::nullopt, {"tools"}},
      {"qwen3", "... <tools> ...", {"reasoning", "tools"}},
      {"llama3.2", std::nullopt, {}},
      {"llama3.2", "FROM llama3.2\nTEMPLATE <image>", {"vision"}},
      {"llama3.2", "Vision adapter, Tool calls", {"tools", "vision"}},
      // Words match inside other words and after full lower-casing.
      {"Solo1-R1-BGE-M3", std::nullopt, {"embeddings", "reasoning"}},
      {"QWQ-FUNCTION-PIXTRAL-E5-small", std::nullopt, {"embeddings", "reasoning", "tools", "vision"}},
      // The extra text adds only tools and vision, never reasoning or embeddings.
      {"mistral", "think embed", {}},
  };
  for (const auto& c : cases) {
    // The function takes a view, not an optional string, so the conversion is spelled out here. An
    // absent text stays absent instead of turning into an empty view, and the view points into the
    // case, which outlives the call.
    const auto extra = c.extra ? std::optional<std::string_view>(*c.extra) : std::nullopt;
    EXPECT_EQ(infer_features(c.name, extra), c.expected) << c.name;
  }
}

// Checks the parser through its dumped JSON, which pins number types as well as values: "4096"
// becomes the floating value 4096.0, and the keys come out sorted.
TEST(ParseOllamaParameters, TakesTheSixteenNumericKeysOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // A line counts when its first word is a known key in exact case and its second word is a
  // number. Later words are ignored and a repeated key takes the last value, so 2048 followed by
  // 1024 gives 1024.0. "num_keep" is not among the known keys. "inf" parses as a number, but JSON
  // has no infinity, so the dump writes null.
  const std::vector<Case> cases = {
      {"num_ctx 4096\nstop \"<|im_end|>\"\ntemperature 0.6", R"({"num_ctx":4096.0,"temperature":0.6})"},
      {"stop \"<|im_end|>\"\nstop \"<|endoftext|>\"", "{}"},
      {"num_ctx\nnum_ctx big\nNUM_CTX 2048\nnum_keep 5\n\n", "{}"},
      {"  num_ctx   2048  extra words\r\nnum_ctx 1024\r\n", R"({"num_ctx":1024.0})"},
      {"seed 42\ntop_p 0.9\nnum_gpu -1\nmirostat_eta 1e-1\nfrequency_penalty inf",
       R"({"frequency_penalty":null,"mirostat_eta":0.1,"num_gpu":-1.0,"seed":42.0,"top_p":0.9})"},
      {"", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(parse_ollama_parameters(c.text)), c.expected) << c.text;
}

// Null metadata drops the whole key, while a null inside a metadata object is a value and stays.
// The empty options object is written out too, so a reader can count on that key.
TEST(ModelCapabilitiesJson, LeavesOutNullMetadataOnly) {
  ModelCapabilities caps{{"tools"}, nlohmann::json::object(), nullptr};
  EXPECT_EQ(json::to_json(caps), R"({"features":["tools"],"options":{}})");
  // Built with "b" before "a" to show that the written order is the sorted one, not the order of
  // insertion.
  caps.metadata = nlohmann::json::object({{"b", 1}, {"a", nullptr}});
  EXPECT_EQ(json::to_json(caps), R"({"features":["tools"],"options":{},"metadata":{"a":null,"b":1}})");
}

TEST(CapabilitiesQueryRecord, ProviderIsCheckedBeforeModel) {
  // Turns both outcomes into text, so a successful read can be compared the same way as a failure.
  // Only ReadError is caught; another exception type would escape and fail the test.
  auto message = [](const nlohmann::json& v) {
    try {
      json::read_value<CapabilitiesQuery>(v);
      return std::string("read");
    } catch (const json::ReadError& e) {
      return e.message;
    }
  };
  // Both fields are missing here, so the message shows which one is looked at first.
  EXPECT_EQ(message(nlohmann::json::object()), "missing field `provider`");
  EXPECT_EQ(message({{"provider", "ollama"}}), "missing field `model`");
  // A key the record does not know is ignored and does not make the read fail.
  EXPECT_EQ(message({{"provider", "ollama"}, {"model", "m"}, {"other", "x"}}), "read");
}

// ---- provider calls --------------------------------------------------------------------------

class Capabilities : public ::testing::Test {
 protected:
  // The runtime must be started before a test calls block_on. The base URLs end in one and two
  // slashes on purpose: the peers are scripted for plain paths such as /api/show, so the tests
  // depend on the slashes being trimmed before the path is joined on.
  void SetUp() override {
    rt.start();
    settings.ollama_url = ollama.url() + "/";
    settings.lmstudio_url = lmstudio.url() + "//";
  }

  // Runs the coroutine to its end on the test's runtime. The settings are passed as they stand at
  // that moment, so a test can change an override or a URL between two calls and see the effect in
  // the second.
  support::Result<ModelCapabilities> call(std::string provider, std::string model) {
    return rt.block_on(fetch(set_, settings, std::move(provider), std::move(model)));
  }

  // The reply JSON of a successful call; the error text of a failed one.
  std::string reply(std::string provider, std::string model) {
    // The "error: " prefix keeps a failure from being mistaken for a reply, so one string
    // comparison covers both the outcome and its content.
    const support::Result<ModelCapabilities> r = call(std::move(provider), std::move(model));
    return r ? json::to_json(*r) : "error: " + r.error();
  }

  // The id doubles as the name. The id is what a caller passes as the provider, and it is also the
  // first half of a model override key such as "box:m".
  static config::CustomProvider custom(std::string id, std::string url, CustomApiType type, bool enabled = true) {
    config::CustomProvider p;
    p.id = id;
    p.name = id;
    p.url = std::move(url);
    // The blanks around the token are deliberate: the dispatch test expects "Bearer tk", so the
    // token has to be trimmed on its way into the header.
    p.token = " tk ";
    p.enabled = enabled;
    p.api_type = type;
    return p;
  }

  // The values differ from the defaults the tests expect (for example 2048 against 8192 and 900
  // against 300), so an option in a reply shows where it came from. num_gpu is left unset, which
  // lets a test see its default of -1 beside the saved values.
  static config::ModelOverride entry() {
    config::ModelOverride o;
    o.context_length = 2048;
    o.temperature = 0.5f;
    o.top_p = 0.8f;
    o.repeat_penalty = 1.2f;
    // This is text, not a number, and it reappears as the string "0.5" under the "gpu" key of the
    // LM Studio options.
    o.gpu_offload = "0.5";
    o.ttl_seconds = 600;
    o.keep_alive_seconds = 900;
    o.flash_attention = true;
    o.offload_kv_cache_to_gpu = false;
    return o;
  }

  // Members are destroyed in reverse order, so the fake servers, declared first, outlive the
  // runtime that talks to them. Keep them above it.
  FakePeer ollama;
  FakePeer lmstudio;
  ProviderSet set_;  // outlives the runtime's tasks
  runtime::Runtime rt;
  config::Settings settings;
};

// What the metadata looks like when a show reply reports nothing: the ten keys are still present,
// each with null, so a missing key would fail the comparison.
constexpr std::string_view kAllNullOllamaMetadata =
    R"({"families":null,"family":null,"format":null,"model_info":null,"modelfile":null,)"
    R"("parameter_size":null,"parameters_raw":null,"parent_model":null,"quantization":null,"template":null})";

// With neither parameters nor a saved entry, six default options are filled in. The long decimals
// are single-precision values widened to double: 0.7f is written as 0.699999988079071.
TEST_F(Capabilities, OllamaModelWithoutParametersGetsTheDefaultOptions) {
  ollama.on("POST", "/api/show").json(200, "{}");
  // The slash, the blank and the colon would need escaping in a URL. The name travels in the JSON
  // body, where it can stay as it is.
  const std::string model = "team/my model:latest";
  EXPECT_EQ(reply("ollama", model),
            R"({"features":[],"options":{"keep_alive_seconds":300,"num_ctx":8192,"num_gpu":-1,)"
            R"("repeat_penalty":1.100000023841858,"temperature":0.699999988079071,"top_p":0.8999999761581421},)"
            R"("metadata":)" +
                std::string(kAllNullOllamaMetadata) + "}");

  // One request, to the URL without its trailing slash, with the name unchanged, no token.
  ASSERT_EQ(ollama.requests().size(), 1u);
  // The request count is asserted first, so the test stops there instead of dereferencing a
  // missing record.
  const auto sent = *ollama.last("/api/show");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"name":"team/my model:latest"})");
  EXPECT_FALSE(sent.has_header("Authorization"));
}

// Parameters that yield no numeric option count as none, and then the saved entry takes the place
// of the defaults.
TEST_F(Capabilities, OllamaOptionsFromTheSavedEntryWhenParametersGiveNothing) {
  settings.model_overrides["ollama:m"] = entry();
  // An entry for another model of the same provider must have no influence; the lookup key is
  // provider and model joined by a colon.
  settings.model_overrides["ollama:other"] = config::ModelOverride{};
  const std::string six =
      R"({"keep_alive_seconds":900,"num_ctx":2048,"num_gpu":-1,"repeat_penalty":1.2000000476837158,)"
      R"("temperature":0.5,"top_p":0.800000011920929})";
  // The first body has parameters, but only "stop" lines, which parse to an empty object. The
  // second has null. Both must end in the same six options.
  for (const std::string body : {R"({"parameters":"stop \"<|eot|>\"\nstop \"x\""})", R"({"parameters":null})"}) {
    ollama.on("POST", "/api/show").json(200, body);
    const support::Result<ModelCapabilities> r = call("ollama", "m");
    // The message after the check is evaluated only if the check fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::dump(r->options), six) << body;
  }
  // The entry had no num_gpu before, which gave -1. Once it is set, the saved number is used.
  settings.model_overrides["ollama:m"].num_gpu = 12;
  EXPECT_EQ(json::dump(call("ollama", "m")->options["num_gpu"]), "12");
}

// Follows one full reply through to the result. "reasoning" comes from the model name and "tools"
// from the modelfile text. Reported parameters replace the defaults as a whole, so num_gpu and
// top_p are absent and only keep_alive_seconds is added.
TEST_F(Capabilities, OllamaParametersAndMetadataAsReported) {
  ollama.on("POST", "/api/show")
      .json(200, R"({"modelfile":"FROM x\nTEMPLATE {{ if .Tools }}<tools>{{ end }}",)"
                 R"("parameters":"num_ctx 4096\nstop \"<|im_end|>\"\ntemperature 0.6",)"
                 R"("template":"","unknown":[1,2],)"
                 R"("details":{"parent_model":"","format":"","family":"qwen2","families":[],)"
                 R"("parameter_size":"7.6B","quantization_level":"Q4_K_M"},)"
                 R"("model_info":{"z.len":32768,"a.arch":"qwen2"}})");
  // Empty text is not treated alike everywhere: "parent_model" and "format" turn from "" into
  // null, while "template" stays "" and the empty families list stays a list. quantization_level
  // is renamed to "quantization", and the unknown key is dropped.
  EXPECT_EQ(reply("ollama", "qwen3:8b"),
            R"({"features":["reasoning","tools"],)"
            R"("options":{"keep_alive_seconds":300,"num_ctx":4096.0,"temperature":0.6},)"
            R"("metadata":{"families":[],"family":"qwen2","format":null,)"
            R"("model_info":{"a.arch":"qwen2","z.len":32768},)"
            R"("modelfile":"FROM x\nTEMPLATE {{ if .Tools }}<tools>{{ end }}",)"
            R"("parameter_size":"7.6B","parameters_raw":"num_ctx 4096\nstop \"<|im_end|>\"\ntemperature 0.6",)"
            R"("parent_model":null,"quantization":"Q4_K_M","template":""}})");

  // keep_alive_seconds added from the saved entry when there is one.
  settings.model_overrides["ollama:qwen3:8b"] = entry();
  // The entry also holds a context length of 2048 and a temperature of 0.5, yet the reported
  // 4096.0 and 0.6 stay. Only the keep-alive time is taken from it.
  EXPECT_EQ(json::dump(call("ollama", "qwen3:8b")->options),
            R"({"keep_alive_seconds":900,"num_ctx":4096.0,"temperature":0.6})");
}

TEST_F(Capabilities, OllamaShowReplyShapes) {
  // The array form needs all five elements.
  ollama.on("POST", "/api/show").json(200, R"([null,"num_ctx 8",null,null,null])");
  // The parameters text is the second element of the array form.
  EXPECT_EQ(json::dump(call("ollama", "m")->options), R"({"keep_alive_seconds":300,"num_ctx":8.0})");

  for (const std::string body :
       {R"([null,"num_ctx 8",null,null])", R"({"parameters":5})", R"({"modelfile":"a","modelfile":"b"})",
        R"({"details":{"families":"x"}})", "{} trailing", "<html>"}) {
    // Each body breaks the decoding in its own way: an array one element short, a number where
    // text belongs, a repeated key, text in place of a list, characters after the object, and no
    // JSON at all. Scripting the route again replaces the reply of the previous round.
    ollama.on("POST", "/api/show").json(200, body);
    const support::Result<ModelCapabilities> r = call("ollama", "m");
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error(), StartsWith("error decoding response body: ")) << body;
  }
}

// A refused request is reported as the status code, its phrase and the body as received, joined by
// blanks. These strings are compared whole, so a change of spacing shows.
TEST_F(Capabilities, ProviderFailureTexts) {
  ollama.on("POST", "/api/show").json(404, R"({"error":"model 'm' not found"})");
  EXPECT_EQ(reply("ollama", "m"), R"(error: Ollama show failed: 404 Not Found {"error":"model 'm' not found"})");

  lmstudio.on("GET", "/api/v1/models").text(500, "boom");
  EXPECT_EQ(reply("lmstudio", "m"), "error: LM Studio models failed: 500 Internal Server Error boom");
  // With an empty body the blank that would precede it remains, so the expected text ends in a
  // space.
  lmstudio.on("GET", "/api/v1/models").text(503, "");
  EXPECT_EQ(reply("lmstudio", "m"), "error: LM Studio models failed: 503 Service Unavailable ");
  // A status without a standard phrase: the code alone, one blank, then the body.
  ollama.on("POST", "/api/show").text(520, "cf");
  EXPECT_EQ(reply("ollama", "m"), "error: Ollama show failed: 520 cf");
  lmstudio.on("GET", "/api/v1/models").text(520, "cf");
  EXPECT_EQ(reply("lmstudio", "m"), "error: LM Studio models failed: 520 cf");

  // No slash at the end here, since the expected message is built from this same string. The check
  // covers only the start because the rest depends on the system's connection error.
  settings.ollama_url = "http://127.0.0.1:" + std::to_string(closed_port());
  const support::Result<ModelCapabilities> down = call("ollama", "m");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error(), StartsWith("error sending request for url (" + settings.ollama_url + "/api/show)"));
}

TEST_F(Capabilities, ProviderDispatchAndRefusals) {
  FakePeer box;
  box.on("POST", "/api/show").json(200, R"({"parameters":"num_ctx 16"})");
  FakePeer openai;
  // A 404 on the tag list is how this server tells a detection probe that it is not Ollama.
  openai.on("GET", "/api/tags").json(404, "");
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  settings.ollama_enabled = false;  // not consulted
  // Order matters for the two "box" entries: the disabled one comes first and points at a dead
  // port, so a lookup that stopped at the first matching id would fail.
  settings.custom_providers = {
      custom("Ollama-off", box.url(), CustomApiType::Ollama, false),
      custom("box", dead, CustomApiType::Ollama, false),  // a disabled entry is passed over
      custom("box", box.url() + "/", CustomApiType::Ollama),
      custom("oai", openai.url(), CustomApiType::Openai),
      custom("auto-down", dead, CustomApiType::Auto),
      custom("auto-openai", openai.url(), CustomApiType::Auto),
  };
  settings.model_overrides["box:m"] = entry();

  const support::Result<ModelCapabilities> r = call("box", "m");
  ASSERT_TRUE(r) << r.error();
  // num_ctx comes from the server's parameters and the 900 from the entry saved under "box:m", so
  // a custom Ollama server is handled like the built-in one.
  EXPECT_EQ(json::dump(r->options), R"({"keep_alive_seconds":900,"num_ctx":16.0})");
  EXPECT_EQ(box.last("/api/show")->header("Authorization"), "Bearer tk");

  const std::string refusal = "error: " + std::string(capabilities::kCapabilitiesNotSupported);
  EXPECT_EQ(refusal, "error: Capabilities not supported for OpenAI-compatible custom providers (bridge only)");
  EXPECT_EQ(reply("oai", "m"), refusal);
  // An "auto" entry whose server cannot be reached ends in the same refusal, not in a connection
  // error.
  EXPECT_EQ(reply("auto-down", "m"), refusal);
  EXPECT_EQ(reply("auto-openai", "m"), refusal);
  EXPECT_EQ(openai.count("/api/tags"), 1u);  // only the detection probe of the "auto" entry

  // Built-in ids are matched in exact case, and a disabled custom entry gives the same answer as
  // an id that does not exist.
  EXPECT_EQ(reply("Ollama", "m"), "error: Unknown provider: Ollama");
  EXPECT_EQ(reply("Ollama-off", "m"), "error: Unknown provider: Ollama-off");
  EXPECT_EQ(reply("", "m"), "error: Unknown provider: ");
  // Nothing in this test may fall back to the built-in providers, so their servers must have seen
  // no request.
  EXPECT_EQ(ollama.requests().size(), 0u);
  EXPECT_EQ(lmstudio.requests().size(), 0u);
}

// The LM Studio counterpart: nine keys, present with null when no row matches the model.
constexpr std::string_view kAllNullLmMetadata =
    R"({"completion_tokens":null,"instance_id":null,"load_config":null,"loaded_instances":null,)"
    R"("processing":null,"prompt_tokens":null,"queue":null,"state":null,"tokens_per_second":null})";

// Two rows match the name, one by "id" and a later one by "key". The earlier row wins, which the
// instance "q1" instead of "second" shows.
TEST_F(Capabilities, LmStudioRowFoundByKeyOrId) {
  settings.lmstudio_token = "secret";
  settings.lmstudio_enabled = false;  // not consulted
  // The row has a load_config, so this entry must not show up in the options: the expected context
  // length is 4096, not 2048.
  settings.model_overrides["lmstudio:qwen/qwen3-8b"] = entry();
  lmstudio.on("GET", "/api/v1/models")
      .json(200, R"({"models":[{"key":"other","id":"x"},)"
                 R"({"id":"qwen/qwen3-8b","instance_id":"q1","state":"loaded","queue":2,"processing":true,)"
                 R"("prompt_tokens":10,"completion_tokens":20,"tokens_per_second":0.7,)"
                 R"("load_config":{"flash_attention":true,"context_length":4096},)"
                 R"("loaded_instances":[{"id":"q1"},7],"extra":{}},)"
                 R"({"key":"qwen/qwen3-8b","instance_id":"second"}]})");
  // load_config is passed on as the options and repeated in the metadata. loaded_instances is
  // copied without looking into it, so the bare 7 survives, while tokens_per_second goes through
  // single precision and 0.7 becomes 0.699999988079071.
  EXPECT_EQ(reply("lmstudio", "qwen/qwen3-8b"),
            R"({"features":["reasoning"],"options":{"context_length":4096,"flash_attention":true},)"
            R"("metadata":{"completion_tokens":20,"instance_id":"q1",)"
            R"("load_config":{"context_length":4096,"flash_attention":true},)"
            R"("loaded_instances":[{"id":"q1"},7],"processing":true,"prompt_tokens":10,"queue":2,)"
            R"("state":"loaded","tokens_per_second":0.699999988079071}})");
  const auto sent = *lmstudio.last("/api/v1/models");
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("Authorization"), "Bearer secret");

  // Matching is exact: a differently cased name is not listed.
  EXPECT_EQ(json::dump(call("lmstudio", "Qwen/Qwen3-8B")->metadata), kAllNullLmMetadata);
}

TEST_F(Capabilities, LmStudioOptionsWithoutALoadConfig) {
  lmstudio.on("GET", "/api/v1/models").json(200, R"({"models":[{"key":"a","instance_id":"a1"}]})");
  // A listed row without load_config and no entry: the defaults, no "gpu" key.
  support::Result<ModelCapabilities> r = call("lmstudio", "a");
  ASSERT_TRUE(r) << r.error();
  // The keys differ from the Ollama defaults: here there is a ttl_seconds of 3600 and no
  // keep_alive_seconds.
  EXPECT_EQ(json::dump(r->options),
            R"({"context_length":8192,"flash_attention":false,"offload_kv_cache_to_gpu":true,"ttl_seconds":3600})");
  EXPECT_EQ(r->metadata["instance_id"], "a1");

  // Not listed, with an entry: the entry's five keys; metadata all null.
  settings.model_overrides["lmstudio:nomic-embed"] = entry();
  // The features come from the name alone, so even a model the server does not list gets
  // "embeddings".
  EXPECT_EQ(reply("lmstudio", "nomic-embed"),
            R"({"features":["embeddings"],"options":{"context_length":2048,"flash_attention":true,"gpu":"0.5",)"
            R"("offload_kv_cache_to_gpu":false,"ttl_seconds":600},"metadata":)" +
                std::string(kAllNullLmMetadata) + "}");

  // No "models" key at all means no rows.
  lmstudio.on("GET", "/api/v1/models").json(200, R"({"data":[]})");
  EXPECT_EQ(json::dump(call("lmstudio", "a")->metadata), kAllNullLmMetadata);

  // A negative queue length does not fit the field, and the whole call fails instead of giving a
  // null for that key.
  lmstudio.on("GET", "/api/v1/models").json(200, R"({"models":[{"key":"a","queue":-1}]})");
  EXPECT_THAT(call("lmstudio", "a").error(), StartsWith("error decoding response body: "));
}

}  // namespace
}  // namespace lumivane::providers::capabilities
