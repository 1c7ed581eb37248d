// The LM Studio adapter (inventory, load, unload, load progress, server check) against a
// scripted fake LM Studio on loopback.
#include "adapters/lmstudio/lmstudio.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/lmstudio/adapter.hpp"
#include "adapters/lmstudio/inventory.hpp"
#include "config/settings.hpp"
#include "harness/fake_peer.hpp"
#include "json/writer.hpp"
#include "runtime/runtime.hpp"
#include "state/status.hpp"

namespace lumivane::adapters {
namespace {

using lumivane::testing::closed_port;
using lumivane::testing::FakePeer;
using lumivane::testing::RecordedRequest;
using lumivane::testing::Reply;

// Every test gets its own peer, runtime and settings, so replies and recorded requests don't carry
// over from one test to the next. The runtime is started before the test body, which the blocking
// run() below builds on.
class LmStudio : public ::testing::Test {
 protected:
  void SetUp() override {
    rt.start();
    // The two extra slashes make each test that uses this address also check that they are cut
    // off. If they stayed, the request target would no longer be the path that the replies are
    // registered for.
    settings.lmstudio_url = peer.url() + "//";
  }

  // Blocks the test thread until the coroutine is done and returns its result, so a test can look
  // at what the peer recorded right after the call. The task has to be moved, since an awaitable
  // can't be copied.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // Members are destroyed in reverse order, so the runtime goes away while the peer still exists.
  // Keep the peer declared first.
  FakePeer peer;
  runtime::Runtime rt;
  config::Settings settings;
};

// Built without a trailing slash, so that a test can add one itself and compare the error text
// with the plain address.
std::string refused_url() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

// Reads a row the way the inventory does and turns it into a record. It uses EXPECT because the
// ASSERT macros can't be used in a function that returns a value; the default record then lets the
// caller's checks run on instead of reading an empty optional.
state::ModelRecord row_record(const std::string& row_json) {
  auto r = lmstudio::inventory::record_from_row(json::read_text<lmstudio::LoadedModel>(row_json));
  EXPECT_TRUE(r.has_value()) << row_json;
  return r.value_or(state::ModelRecord{});
}

// ---- inventory ---------------------------------------------------------------------------

TEST_F(LmStudio, InventoryListsOneRecordPerModelWithTheToken) {
  // The leading space is kept on purpose: the header checked at the end has two spaces after
  // Bearer, which shows that the inventory sends the configured token untrimmed.
  settings.lmstudio_token = " tok";
  // Six rows become three records. The two qwen rows share a key and merge into the loaded one,
  // the row with only an id uses that as its name, and the rows with an empty key or with null for
  // both are dropped. An empty key isn't replaced by the id beside it.
  peer.on("GET", "/api/v1/models").json(200, R"({"object":"list","models":[
      {"key":"qwen2.5-7b-instruct-q4_k_m","type":"llm","state":"not-loaded"},
      {"key":"qwen2.5-7b-instruct-q4_k_m","state":"loaded","instance_id":"qwen:1","queue":2,
       "prompt_tokens":10,"completion_tokens":20,"tokens_per_second":12.5,
       "load_config":{"context_length":8192,"flash_attention":true}},
      {"id":"text-embedding-nomic"},
      {"key":"","id":"skipped"},
      {"id":null,"key":null},
      {"key":"loading-model","loaded_instances":[{"id":"inst-7","state":"loading","progress":0.25,
       "config":{"contextLength":4096}}]}
    ]})");

  auto inv = run(lmstudio::inventory::fetch(settings));

  // The 3 counts the records after merging and the 2 those that are loaded: qwen, and
  // loading-model, which has an instance although that instance is still loading.
  EXPECT_EQ(inv.status,
            (state::ProviderStatus{true, std::nullopt, 3, 2, std::string("LM Studio"), true, std::nullopt}));
  // Must be an ASSERT, as the checks below index into the list.
  ASSERT_EQ(inv.models.size(), 3u);
  // Compares the whole serialised record, so adding, renaming or reordering a field in the JSON
  // output shows up here. The row has no quantization or parameter size of its own; "Q4_K_M" and
  // "7B" are taken from the key qwen2.5-7b-instruct-q4_k_m.
  EXPECT_EQ(json::to_json(inv.models[0]),
            R"({"id":"lmstudio:qwen2.5-7b-instruct-q4_k_m","name":"qwen2.5-7b-instruct-q4_k_m","provider":"lmstudio",)"
            R"("loaded":true,"loading":false,"load_percent":0.0,"size_bytes":0,"vram_bytes":0,"context_length":8192,)"
            R"("expires_at":null,"instance_id":"qwen:1","processing":false,"queue_count":2,"prompt_tokens":10,)"
            R"("completion_tokens":20,"tokens_per_sec":12.5,"phase":"",)"
            R"("load_config":{"context_length":8192,"flash_attention":true},"format":null,"quantization":"Q4_K_M",)"
            R"("parameter_size":"7B","family":null,"active_requests":[]})");
  EXPECT_EQ(inv.models[1].id, "lmstudio:text-embedding-nomic");
  EXPECT_EQ(inv.models[1].name, "text-embedding-nomic");
  EXPECT_FALSE(inv.models[1].loaded);
  const auto& loading = inv.models[2];
  // Both flags hold at once: the listed instance makes the record loaded, and that instance's
  // state makes it loading.
  EXPECT_TRUE(loading.loaded);
  EXPECT_TRUE(loading.loading);
  // The instance reports the fraction 0.25, which the record holds as a percentage.
  EXPECT_FLOAT_EQ(loading.load_percent, 25.0f);
  EXPECT_EQ(loading.instance_id, "inst-7");
  // The context length is found under the contextLength spelling too, while load_config keeps the
  // object with the key as it was sent.
  EXPECT_EQ(loading.context_length, 4096u);
  EXPECT_EQ(loading.load_config, nlohmann::json::parse(R"({"contextLength":4096})"));

  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/api/v1/models");  // the two trailing slashes are gone
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Bearer  tok");
}

// Whatever goes wrong, fetch returns normally with no models and puts the reason in status.error.
// Decoding is all or nothing: a single row with a queue of -1 or a fractional token count rejects
// the complete list instead of being left out. A row given as an array must have all 14 elements.
TEST_F(LmStudio, InventoryFailuresBecomeTheStatusError) {
  const struct {
    Reply reply;
    std::string error;  // a prefix for decoding failures
  } cases[] = {
      {Reply::json(500, "{}"), "LM Studio HTTP 500 Internal Server Error"},
      {Reply::json(404, "{}"), "LM Studio HTTP 404 Not Found"},
      {Reply::json(200, "not json"), "error decoding response body: "},
      {Reply::json(200, R"({"models":[],"models":[]})"), "error decoding response body: duplicate field `models`"},
      {Reply::json(200, R"({"models":[{"key":"a","queue":-1}]})"), "error decoding response body: invalid value"},
      {Reply::json(200, R"({"models":[{"key":"a","prompt_tokens":1.5}]})"),
       "error decoding response body: invalid type"},
      {Reply::json(200, R"({"models":[["a","b"]]})"),
       "error decoding response body: invalid length 2, expected struct LoadedModel with 14 elements"},
      {Reply::json(200, R"({"models":{}})"), "error decoding response body: invalid type: map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    peer.reset();
    peer.on("GET", "/api/v1/models").reply(c.reply);
    auto inv = run(lmstudio::inventory::fetch(settings));
    EXPECT_TRUE(inv.models.empty());
    // Stops here when there is no error text, because the next lines dereference it.
    ASSERT_TRUE(inv.status.error.has_value());
    // Cuts the actual text to the length of the expected one, so the detail after a decoding
    // prefix may vary. An actual text shorter than the prefix still fails the comparison.
    EXPECT_EQ(inv.status.error->substr(0, c.error.size()), c.error) << *inv.status.error;
    // The error is compared with itself here, as its text was checked above; what this adds is the
    // remaining fields of the status.
    EXPECT_EQ(inv.status, (state::ProviderStatus{false, inv.status.error, 0, 0, std::nullopt, true, std::nullopt}));
  }

  // A refused connection has no HTTP status to report, so the error is a fixed sentence.
  settings.lmstudio_url = refused_url();
  settings.lmstudio_enabled = false;  // fetched all the same
  auto inv = run(lmstudio::inventory::fetch(settings));
  EXPECT_EQ(inv.status,
            (state::ProviderStatus{false, "Cannot reach LM Studio", 0, 0, std::nullopt, false, std::nullopt}));
}

// A missing or null list counts as an empty one and not as an error. In the last body the outer
// array stands for the object's fields by position, so its single null is a null model list.
TEST_F(LmStudio, EmptyListsAreConnectedWithoutModels) {
  for (const char* body : {R"({"models":[]})", "{}", R"({"models":null})", R"([null])"}) {
    SCOPED_TRACE(body);
    peer.on("GET", "/api/v1/models").json(200, body);
    auto inv = run(lmstudio::inventory::fetch(settings));
    EXPECT_TRUE(inv.models.empty());
    EXPECT_EQ(inv.status,
              (state::ProviderStatus{true, std::nullopt, 0, 0, std::string("LM Studio"), true, std::nullopt}));
  }
}

// Pins down how a row and its instances combine. A non-empty instance list makes the row loaded
// whatever its state says, and states are compared without regard to case. An instance's progress
// and processing flag beat the row's, yet for instance_id, queue and load_config the row comes
// first and the instance only fills a gap.
TEST(LmStudioRows, StateProgressAndConfigOfARow) {
  struct Expect {
    bool loaded, loading, processing;
    float percent;
    std::optional<std::uint32_t> context;
    std::optional<std::string> instance;
    std::uint32_t queue;
  };
  // Some rows worth tracing: progress 0.42 and 42 both give 42, since only values up to 1 are
  // scaled, and -0.5 ends as 0 in a record. Context lengths must be JSON integers, so "8192",
  // 4096.0 and -1 are not used. 4294967297 is 2^32 + 1 and keeps its low 32 bits, which leaves 1.
  // The state "processing" sets the flag unless the instance says false; an instance without the
  // field leaves it set.
  const struct {
    const char* row;
    Expect e;
  } cases[] = {
      {R"({"key":"m","state":"LOADED"})", {true, false, false, 0, {}, {}, 0}},
      {R"({"key":"m","state":"Load"})", {false, true, false, 0, {}, {}, 0}},
      {R"({"key":"m","loaded_instances":[]})", {false, false, false, 0, {}, {}, 0}},
      {R"({"key":"m","state":"loading","loaded_instances":[{"id":"i"}]})", {true, true, false, 0, {}, "i", 0}},
      {R"({"key":"m","progress":0.42})", {false, false, false, 42, {}, {}, 0}},
      {R"({"key":"m","progress":42})", {false, false, false, 42, {}, {}, 0}},
      {R"({"key":"m","progress":1})", {false, false, false, 100, {}, {}, 0}},
      {R"({"key":"m","load_progress":0.5})", {false, false, false, 50, {}, {}, 0}},
      {R"({"key":"m","progress":-0.5})", {false, false, false, 0, {}, {}, 0}},
      {R"({"key":"m","progress":0.2,"loaded_instances":[{"progress":0.6}]})", {true, false, false, 60, {}, {}, 0}},
      {R"({"key":"m","load_config":{"context_length":8192}})", {false, false, false, 0, 8192u, {}, 0}},
      {R"({"key":"m","load_config":{"contextLength":4096}})", {false, false, false, 0, 4096u, {}, 0}},
      {R"({"key":"m","load_config":{"context_length":"8192","contextLength":4096},
           "loaded_instances":[{"config":{"context_length":2048}}]})",
       {true, false, false, 0, 2048u, {}, 0}},
      {R"({"key":"m","load_config":{"context_length":4096.0}})", {false, false, false, 0, {}, {}, 0}},
      {R"({"key":"m","load_config":{"context_length":-1}})", {false, false, false, 0, {}, {}, 0}},
      {R"({"key":"m","load_config":{"context_length":4294967297}})", {false, false, false, 0, 1u, {}, 0}},
      {R"({"key":"m","state":"processing"})", {false, false, true, 0, {}, {}, 0}},
      {R"({"key":"m","state":"processing","loaded_instances":[{"processing":false}]})",
       {true, false, false, 0, {}, {}, 0}},
      {R"({"key":"m","state":"processing","loaded_instances":[{}]})", {true, false, true, 0, {}, {}, 0}},
      {R"({"key":"m","instance_id":"row","queue":1,"loaded_instances":[{"id":"inst","queue":5,"processing":true}]})",
       {true, false, true, 0, {}, "row", 1}},
      {R"({"key":"m","loaded_instances":[{"id":"inst","queue":5}]})", {true, false, false, 0, {}, "inst", 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    const auto r = row_record(c.row);
    EXPECT_EQ(r.loaded, c.e.loaded);
    EXPECT_EQ(r.loading, c.e.loading);
    EXPECT_EQ(r.processing, c.e.processing);
    // Scaling 0.42 by 100 in floating point needn't hit 42 exactly, so this comparison allows a
    // few units of rounding.
    EXPECT_FLOAT_EQ(r.load_percent, c.e.percent);
    EXPECT_EQ(r.context_length, c.e.context);
    EXPECT_EQ(r.instance_id, c.e.instance);
    EXPECT_EQ(r.queue_count, c.e.queue);
  }

  // The row's load_config wins; the instance's config is the fallback.
  EXPECT_EQ(row_record(R"({"key":"m","load_config":{"a":1},"loaded_instances":[{"config":{"b":2}}]})").load_config,
            nlohmann::json::parse(R"({"a":1})"));
  // The configuration is kept as whatever JSON was sent; it needn't be an object.
  EXPECT_EQ(row_record(R"({"key":"m","loaded_instances":[{"config":[1]}]})").load_config, nlohmann::json::parse("[1]"));
  // Array forms need every element.
  EXPECT_EQ(row_record(R"([null,"k",null,[[null,"loading",null,null,0.3,null,null,null]],null,null,null,null,null,null,
                          null,null,null,null])")
                .load_percent,
            30.0f);
}

// A later record replaces an earlier one with the same id only when it ranks higher, and it then
// takes the earlier one's place in the list. Equal ranks keep the first.
TEST(LmStudioRows, DedupeKeepsTheHighestRankInFirstSeenOrder) {
  auto rec = [](std::string id, bool loaded, bool loading = false, bool processing = false, std::string tag = "") {
    state::ModelRecord r;
    r.id = std::move(id);
    r.loaded = loaded;
    r.loading = loading;
    r.processing = processing;
    r.phase = std::move(tag);  // tells the records apart
    return r;
  };
  // Flattens each record to "id/phase", which makes the order and the surviving duplicate
  // comparable as plain strings.
  auto tags = [](const std::vector<state::ModelRecord>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.id + "/" + r.phase);
    return out;
  };
  // In the first case the loaded "a/2" displaces "a/1" but stays ahead of "b", where its id was
  // first seen. In the third the loading record replaces the idle one, and the processing record
  // after it doesn't replace that.
  const struct {
    std::vector<state::ModelRecord> in;
    std::vector<std::string> out;
  } cases[] = {
      {{rec("a", false, false, false, "1"), rec("b", false), rec("a", true, false, false, "2")}, {"a/2", "b/"}},
      {{rec("a", true, false, false, "1"), rec("a", true, false, false, "2")}, {"a/1"}},
      {{rec("a", false, false, false, "1"), rec("a", false, true, false, "2"), rec("a", false, false, true, "3")},
       {"a/2"}},
      {{rec("a", true, true, false, "1"), rec("a", false, true, false, "2")}, {"a/1"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tags(lmstudio::inventory::dedupe_by_id(c.in)), c.out);
}

// The keys are tried in a fixed order, not in the order of the text: prompt_progress gives 30
// although processing_progress stands before it. A string or null under one key passes the search
// on to the next. Values up to 1 are multiplied by 100 and others stay as they are, so 150 remains
// 150. Nothing is clamped at this level: -0.5 gives -50, where a record built from a row holds 0.
TEST(LmStudioRows, ProgressFromJson) {
  const struct {
    const char* value;
    std::optional<float> percent;
  } cases[] = {
      {R"({"progress":0.42})", 42.0f},
      {R"({"progress":150})", 150.0f},
      {R"({"progress":1.0})", 100.0f},
      {R"({"progress":"0.5","load_progress":0.5})", 50.0f},
      {R"({"progress":null,"load_progress":null,"loading_progress":0.1})", 10.0f},
      {R"({"processing_progress":0.9,"prompt_progress":0.3})", 30.0f},
      {R"({"inference_progress":-0.5})", -50.0f},
      {R"({"state":"loading"})", std::nullopt},
      {R"([0.5])", std::nullopt},
      {R"(0.5)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto p = lmstudio::progress_from_json(nlohmann::json::parse(c.value));
    // Once both sides agree on having a value, a filled p means the expected value can be
    // dereferenced too.
    ASSERT_EQ(p.has_value(), c.percent.has_value());
    if (p) {
      EXPECT_FLOAT_EQ(*p, *c.percent);
    }
  }
  // The whole word has to match, ignoring case, so "loaded" isn't taken for "load". A missing
  // state is not a loading one.
  EXPECT_TRUE(lmstudio::is_loading_state("LOADING"));
  EXPECT_TRUE(lmstudio::is_loading_state("load"));
  EXPECT_FALSE(lmstudio::is_loading_state("loaded"));
  EXPECT_FALSE(lmstudio::is_loading_state(std::nullopt));
}

// ---- load --------------------------------------------------------------------------------

TEST(LmStudioLoadBody, KeysFollowTheModelKindAndTheGpuOffload) {
  // Embedding models are told by their name, in any case, and get neither flash_attention nor
  // offload_kv_cache_to_gpu, even when a value for the latter is passed, as for BGE-M3. For other
  // models an explicit kv value beats the one derived from gpu_offload: "max" with false gives
  // false. ttl_seconds appears only when use_ttl is set.
  const struct {
    std::string model;
    std::string gpu_offload;
    bool use_ttl;
    std::optional<bool> kv;
    std::string body;
  } cases[] = {
      {"m", "max", true, std::nullopt,
       R"({"context_length":8192,"echo_load_config":true,"flash_attention":false,"model":"m","offload_kv_cache_to_gpu":true,"ttl_seconds":3600})"},
      {"text-nomic-embed-v1.5", "max", true, std::nullopt,
       R"({"context_length":8192,"echo_load_config":true,"model":"text-nomic-embed-v1.5","ttl_seconds":3600})"},
      {"BGE-M3", "max", false, true, R"({"context_length":8192,"echo_load_config":true,"model":"BGE-M3"})"},
      {"multilingual-e5-large", "max", false, std::nullopt,
       R"({"context_length":8192,"echo_load_config":true,"model":"multilingual-e5-large"})"},
      {"m", "off", false, std::nullopt,
       R"({"context_length":8192,"echo_load_config":true,"flash_attention":false,"model":"m","offload_kv_cache_to_gpu":false})"},
      {"m", "max", false, false,
       R"({"context_length":8192,"echo_load_config":true,"flash_attention":false,"model":"m","offload_kv_cache_to_gpu":false})"},
      {"m", "MAX", false, std::nullopt,
       R"({"context_length":8192,"echo_load_config":true,"flash_attention":false,"model":"m"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.gpu_offload);
    EXPECT_EQ(json::dump(lmstudio::build_load_body(c.model, 8192, c.gpu_offload, false, c.use_ttl, 3600, c.kv)),
              c.body);
  }

  // Without an explicit kv value the offload text decides. "max" and "off" must be lower case;
  // anything else has to be a number from its first to its last character, and the result is
  // whether it is above zero. So 1e400 overflows to infinity and gives true, 1e-400 underflows to
  // zero and gives false, and NaN fails the comparison. Text that is neither word nor number, such
  // as " 1" or "1x", leaves the key out of the body.
  const struct {
    const char* gpu_offload;
    std::optional<bool> kv;
  } offloads[] = {{"0", false},       {"off", false},       {"max", true},        {"0.5", true},
                  {"0.25", true},     {"0.0", false},       {"-1", false},        {"NaN", false},
                  {"1e400", true},    {"1e-400", false},    {"+2", true},         {"Off", std::nullopt},
                  {"", std::nullopt}, {" 1", std::nullopt}, {"1x", std::nullopt}, {"nan(1)", std::nullopt}};
  for (const auto& o : offloads) {
    SCOPED_TRACE(o.gpu_offload);
    const auto body = lmstudio::build_load_body("m", 1, o.gpu_offload, true, false, 0, std::nullopt);
    // Checked first because reading an absent key from a const JSON object with [] is undefined
    // behaviour.
    ASSERT_EQ(body.contains("offload_kv_cache_to_gpu"), o.kv.has_value());
    if (o.kv) {
      EXPECT_EQ(body["offload_kv_cache_to_gpu"], *o.kv);
    }
  }
}

// Covers the whole way of a load: the parameters become the body that build_load_body describes,
// the token goes into the header, and the decoded reply comes back to the caller with its fields
// intact.
TEST_F(LmStudio, LoadPostsTheBodyAndPassesTheReplyOn) {
  settings.lmstudio_token = "t";
  peer.on("POST", "/api/v1/models/load").json(200, R"({"instance_id":"m","load_config":{"context_length":8192}})");
  auto result = run(lmstudio::load(settings, lmstudio::LoadParams{"m", 8192, "max", false, true, 3600, std::nullopt}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(json::dump(*result), R"({"instance_id":"m","load_config":{"context_length":8192}})");
  const auto sent = peer.last("/api/v1/models/load");
  ASSERT_TRUE(sent);
  EXPECT_EQ(
      sent->body,
      R"({"context_length":8192,"echo_load_config":true,"flash_attention":false,"model":"m","offload_kv_cache_to_gpu":true,"ttl_seconds":3600})");
  EXPECT_EQ(sent->header("Content-Type"), "application/json");
  EXPECT_EQ(sent->header("Authorization"), "Bearer t");
}

// The error text comes from the reply where it has one: the JSON message, else the trimmed body,
// else a fixed sentence for a blank body. A 200 whose body isn't valid JSON is a failure as well.
TEST_F(LmStudio, LoadFailureTexts) {
  const lmstudio::LoadParams params{"m", 4096, "max", false, true, 60, std::nullopt};
  const struct {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::json(400, R"({"error":{"message":"Model not found"}})"), "Model not found"},
      {Reply::text(500, "  \n"), "Failed to load model."},
      {Reply::text(503, " overloaded \n"), "overloaded"},
      {Reply::json(200, "{not json"), "error decoding response body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    peer.on("POST", "/api/v1/models/load").reply(c.reply);
    auto result = run(lmstudio::load(settings, params));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().substr(0, c.error.size()), c.error);
  }

  const std::string url = refused_url();
  // The added slash must not show up in the message, which names the address without it.
  settings.lmstudio_url = url + "/";
  auto result = run(lmstudio::load(settings, params));
  ASSERT_FALSE(result.has_value());
  // The three escaped bytes are the UTF-8 form of an em dash.
  EXPECT_EQ(result.error(),
            "Cannot reach LM Studio at " + url + " \xE2\x80\x94 is LM Studio running with the server enabled?");
}

// A load whose connection attempt runs into the load client's connect limit counts as an
// unreachable LM Studio, as a refused connection does (the real limit is 5 s; this one is short).
TEST_F(LmStudio, LoadThatTimesOutConnectingCannotReachLmStudio) {
  lumivane::testing::Blackhole hole;
  // Builds the server description directly instead of from the settings, because the connect limit
  // is shortened on it below.
  lmstudio::Server server{hole.url(), std::nullopt};
  server.limits.load.connect = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto result = run(lmstudio::load(server, lmstudio::LoadParams{"m", 4096, "max", false, true, 60, std::nullopt}));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "Cannot reach LM Studio at " + hole.url() + " \xE2\x80\x94 is LM Studio running with the server enabled?");
  // The lower bound shows that the attempt really waited for the limit and wasn't refused at once,
  // which would give the same error text.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::milliseconds(4000));  // under the real 5 s
}

// Tries error.message, then the outer message, then the trimmed body. Only strings count as
// messages, so an error that is itself a string or a message of 5 returns the body as it is. An
// empty message string does count and gives an empty result; the fixed sentence is used only when
// the body is blank.
TEST(LmStudioErrors, FormatApiError) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"error":{"message":"boom","type":"x"},"message":"outer"})", "boom"},
      {R"({"error":{"code":1},"message":"outer"})", "outer"},
      {R"({"error":"plain text error"})", R"({"error":"plain text error"})"},
      {R"(  {"message":""}  )", ""},
      {R"({"message":5})", R"({"message":5})"},
      {" \t\n", "Failed to load model."},
      {"", "Failed to load model."},
      {"  Bad gateway\n", "Bad gateway"},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(lmstudio::format_lmstudio_api_error(c.body), c.message) << c.body;
}

// ---- unload ------------------------------------------------------------------------------

TEST_F(LmStudio, UnloadSendsTheTrimmedInstance) {
  peer.on("POST", "/api/v1/models/unload").json(200, "{}");
  // A missing id and one made of blanks are both turned down with the same text before anything is
  // sent.
  for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(" \t ")})
    EXPECT_EQ(run(lmstudio::unload(settings, blank)).error(), "Missing required field 'instance_id'");
  // Has to stay ahead of the successful unload below, which adds a request to this list.
  EXPECT_TRUE(peer.requests().empty());

  EXPECT_TRUE(run(lmstudio::unload(settings, std::string(" qwen:2 "))).has_value());
  EXPECT_EQ(peer.last("/api/v1/models/unload")->body, R"({"instance_id":"qwen:2"})");

  peer.on("POST", "/api/v1/models/unload").json(404, R"({"error":{"message":"No instance qwen:2"}})");
  EXPECT_EQ(run(lmstudio::unload(settings, std::string("qwen:2"))).error(), "No instance qwen:2");
  // With an empty reply body the error falls back to the same fixed sentence as for a load.
  peer.on("POST", "/api/v1/models/unload").text(500, "");
  EXPECT_EQ(run(lmstudio::unload(settings, std::string("qwen:2"))).error(), "Failed to load model.");

  settings.lmstudio_url = refused_url();
  // Unlike a load, an unload reports the transport's own error text when the connection is
  // refused. Searching backwards from position 0 finds the text only at the very start, so this
  // tests for a prefix.
  auto refused = run(lmstudio::unload(settings, std::string("qwen:2")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("error sending request for url", 0), 0u) << refused.error();
}

// ---- load progress and server check ------------------------------------------------------

// The provider's load progress: what the model list reports for the model while it loads.
TEST_F(LmStudio, LoadProgressOfAModel) {
  const auto lms = lmstudio::LmStudioAdapter::built_in(settings);
  const struct {
    const char* body;
    std::optional<float> percent;
  } cases[] = {
      {R"({"models":[{"key":"m","state":"loading","progress":0.3}]})", 30.0f},
      {R"({"models":[{"key":"m","state":"loaded","loaded_instances":[{"state":"loaded","progress":0.1},
                                                                     {"state":"loading","load_progress":75}]}]})",
       75.0f},
      {R"({"models":[{"key":"m","state":"loading","loaded_instances":[{"state":"loading"}]}]})", std::nullopt},
      {R"({"models":[{"key":"M","state":"loading","progress":0.3},{"id":"m","state":"LOAD","prompt_progress":0.5}]})",
       50.0f},
      {R"({"models":[{"key":5,"id":"m","state":"loading","progress":0.3}]})", std::nullopt},
      {R"({"models":[{"key":"m","state":"loaded","progress":0.3}]})", std::nullopt},
      {R"({"models":{}})", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    peer.on("GET", "/api/v1/models").json(200, c.body);
    const auto p = run(lms->load_progress("m"));
    ASSERT_EQ(p.has_value(), c.percent.has_value());
    if (p) {
      EXPECT_FLOAT_EQ(*p, *c.percent);
    }
  }
  // The body alone would give 30, so the empty result is due to the status.
  peer.on("GET", "/api/v1/models").json(500, R"({"models":[{"key":"m","state":"loading","progress":0.3}]})");
  EXPECT_EQ(run(lms->load_progress("m")), std::nullopt);
}

// A body is recognised when models is an array and each entry is an object with a string key. An
// empty array passes, as no entry breaks the rule, while one entry without a key rejects the list.
TEST_F(LmStudio, RecognisesLmStudioModelLists) {
  const struct {
    const char* body;
    bool is_lmstudio;
  } cases[] = {
      {R"({"models":[]})", true},
      {R"({"models":[{"key":"a"},{"key":"b","type":"llm"}]})", true},
      {R"({"models":[{"key":"a"},{"id":"b"}]})", false},
      {R"({"models":[{"key":1}]})", false},
      {R"({"models":["a"]})", false},
      {R"({"object":"list","data":[{"id":"a"}]})", false},
      {R"({"models":{}})", false},
      {R"([])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lmstudio::is_lmstudio_models_body(nlohmann::json::parse(c.body)), c.is_lmstudio) << c.body;

  peer.on("GET", "/api/v1/models").json(200, R"({"models":[{"key":"a"}]})");
  // This check trims the token it is given, whereas the inventory sends the configured one
  // unchanged.
  EXPECT_TRUE(run(lmstudio::is_lmstudio_at(peer.url(), std::string(" tok "))));
  EXPECT_EQ(peer.last("/api/v1/models")->header("Authorization"), "Bearer tok");
  // The body would be accepted, so it is the 401 that makes the answer false. Unreadable bodies
  // and refused connections also end in false, not in an exception.
  peer.on("GET", "/api/v1/models").json(401, R"({"models":[]})");
  EXPECT_FALSE(run(lmstudio::is_lmstudio_at(peer.url(), std::nullopt)));
  peer.on("GET", "/api/v1/models").json(200, "not json");
  EXPECT_FALSE(run(lmstudio::is_lmstudio_at(peer.url(), std::nullopt)));
  EXPECT_FALSE(run(lmstudio::is_lmstudio_at(refused_url(), std::nullopt)));
}

}  // namespace
}  // namespace lumivane::adapters
