// The /v1 chat, embeddings and rerank handlers against scripted providers on loopback: the
// router with its error layer, called in process, so a test can read a streamed answer piece
// by piece or drop it half way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/models_routes.hpp"
#include "gateway/chat.hpp"
#include "gateway/first_tokens.hpp"
#include "gateway/openai_contract.hpp"
#include "gateway/proxy.hpp"
#include "gateway/stream_task.hpp"
#include "gateway/v1_routes.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "http/client.hpp"
#include "json/reader.hpp"
#include "json/rewritable.hpp"
#include "json/writer.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "support/log.hpp"

namespace lumivane {
namespace {

using nlohmann::json;
using testing::FakePeer;
using testing::Reply;
using namespace std::chrono_literals;

std::string sse(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

json delta_chunk(const std::string& content) {
  return json{
      {"id", "up-1"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", "m"},
      {"choices", json::array({json{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", nullptr}}})}};
}

json finish_chunk() {
  json c = delta_chunk("");
  c["choices"][0]["delta"] = json::object();
  c["choices"][0]["finish_reason"] = "stop";
  return c;
}

// An event stream of the pieces, a finish chunk and [DONE], one chunk per element.
std::vector<std::string> stream_of(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(sse(delta_chunk(p)));
  out.push_back(sse(finish_chunk()));
  out.push_back("data: [DONE]\n\n");
  return out;
}

Reply event_stream(std::vector<std::string> chunks, std::chrono::milliseconds gap = 0ms) {
  Reply r;
  r.status = 200;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.chunks = std::move(chunks);
  r.chunk_gap = gap;
  return r;
}

// Run twice: on the runtime thread alone, and with the chats relayed on relay loops (the
// parameter is their number).
class GatewayHandlers : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    rt.start();
    settings.ollama_enabled = false;
    settings.lmstudio_enabled = false;
    config::CustomProvider fake;
    fake.id = "fake";
    fake.name = "Fake";
    fake.url = provider.url();
    fake.enabled = true;
    fake.api_type = config::CustomApiType::Openai;
    settings.custom_providers = {fake};
  }
  void TearDown() override {
    // Responses hold channels of tasks on the runtime: drop them there first.
    rt.stop();
  }

  void ensure_state() {
    if (state) return;
    state = state::AppState::create(settings);
    if (rt.relay_loop_count() != 0)
      state->relay_loops = state::RelayLoops{rt.executor(), [this] { return rt.relay_executor(); }, /*kept_home=*/0};
    handler = gateway::v1_routes::router(state).into_handler();
  }

  web::Response post(std::string path, std::string body) {
    ensure_state();
    web::Request req =
        web::Request::make("POST", std::move(path), {{"Content-Type", "application/json"}}, std::move(body));
    return rt.block_on(handler(std::move(req)));
  }

  // The next piece of a streamed answer; nullopt at its end; "<failed>" when the body broke.
  std::optional<std::string> next_piece(web::Response& res) {
    try {
      return rt.block_on(res.stream());
    } catch (const std::exception&) {
      return std::string("<failed>");
    }
  }
  std::string drain(web::Response& res) {
    if (!res.stream) return res.body;
    std::string out;
    for (auto p = next_piece(res); p; p = next_piece(res)) {
      out += *p;
      if (*p == "<failed>") break;
    }
    return out;
  }

  // The built-in Ollama provider, whose GET /api/ps waits at `gate` (each question counted in
  // `asked`) and then lists m at 2048; chats and warm loads are answered at once.
  struct GatedProcessList {
    std::shared_ptr<testing::Gate> gate = std::make_shared<testing::Gate>();
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  };
  GatedProcessList ollama_with_gated_process_list() {
    settings.ollama_enabled = true;
    settings.ollama_url = provider.url() + "/";
    provider.on("POST", "/api/chat").stream({"{\"message\":{\"content\":\"ok\"}}\n{\"done\":true}\n"});
    provider.on("POST", "/api/generate").json(200, R"({"done":true})");
    GatedProcessList ps;
    provider.on("GET", "/api/ps").handle([gate = ps.gate, asked = ps.asked](const testing::RecordedRequest&) {
      ++*asked;
      gate->wait(std::chrono::seconds(120));
      return testing::Reply::json(200, R"({"models":[{"name":"m","context_length":2048}]})");
    });
    return ps;
  }

  std::size_t in_flight() {
    return testing::on_runtime(rt, [&] { return state->status.inferences_in_flight(); });
  }
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  // What the provider got on a path, parsed.
  std::vector<json> bodies(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : provider.requests())
      if (r.path == path) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }

  static json error_of(const web::Response& res) { return json::parse(res.body)["error"]; }

  // Chats before their first token, on the runtime thread and every relay loop.
  int first_token_tickets() {
    int n = testing::on_runtime(rt, [&] { return gateway::first_tokens::counted(rt.executor()); });
    for (std::size_t i = 0; i < rt.relay_loop_count(); ++i) n += gateway::first_tokens::counted(rt.relay_executor());
    return n;
  }

  FakePeer provider;
  runtime::ManualClock clock;  // a test that paces by it sets state->clock
  runtime::Runtime rt{GetParam()};
  config::Settings settings;
  state::SharedState state;
  web::Handler handler;
};

TEST(PassThroughPredicates, ToolsAndNonTextOutput) {
  const std::pair<const char*, bool> tools[] = {
      {R"({})", false},
      {R"({"tools":[],"tool_choice":"none"})", false},
      {R"({"tools":[]})", false},
      {R"({"tools":null,"tool_choice":null})", false},
      {R"({"tool_choice":"auto"})", true},
      {R"({"tools":[],"tool_choice":"None"})", true},
      {R"({"tool_choice":""})", true},
      {R"({"tool_choice":{}})", true},
      {R"({"tools":{}})", true},
      {R"({"tools":[{"type":"function"}],"tool_choice":"none"})", true},
  };
  for (const auto& [body, expected] : tools) EXPECT_EQ(gateway::proxy::has_tools(json::parse(body)), expected) << body;

  const std::pair<const char*, bool> non_text[] = {
      {R"({})", false},
      {R"({"modalities":[]})", false},
      {R"({"modalities":["text","TEXT",3]})", false},
      {R"({"modalities":"audio"})", false},
      {R"({"audio_config":null})", false},
      {R"({"modalities":["text","audio"]})", true},
      {R"({"audio_config":{}})", true},
  };
  for (const auto& [body, expected] : non_text)
    EXPECT_EQ(gateway::proxy::wants_non_text_output(json::parse(body)), expected) << body;
}

TEST_P(GatewayHandlers, StreamedChunksCarryTheRequestedNameAndOnlyJsonTrueStreams) {
  provider.on("POST", "/v1/chat/completions").handle([](const testing::RecordedRequest& r) {
    return event_stream(stream_of({"Hel", "lo"}));
  });

  web::Response streamed = post("/v1/chat/completions", R"({"model":"custom/fake/m","stream":true,"x":[1]})");
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.headers.get("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(streamed.headers.get("cache-control").value_or(""), "no-cache");
  std::string text;
  int chunks = 0;
  const std::string events = drain(streamed);
  for (std::string_view rest = events; !rest.empty();) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == rest.npos ? rest.size() : lf + 1);
    if (!line.starts_with("data: {")) continue;
    const json c = json::parse(line.substr(6));
    ++chunks;
    EXPECT_EQ(c["model"], "custom/fake/m");
    text += c["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(chunks, 3);
  EXPECT_EQ(text, "Hello");
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));

  // The string "true" is no stream: the gateway streams from the provider itself.
  web::Response whole = post("/v1/chat/completions", R"({"model":"custom/fake/m","stream":"true"})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  const json completion = json::parse(whole.body);
  EXPECT_EQ(completion["object"], "chat.completion");
  EXPECT_EQ(completion["model"], "custom/fake/m");
  EXPECT_EQ(completion["choices"][0]["message"]["content"], "Hello");
  const std::vector<json> sent = bodies("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["model"], "m");
  EXPECT_EQ(sent[0]["x"], json::array({1}));
  EXPECT_EQ(sent[1]["stream"], true);
  EXPECT_EQ(sent[1]["stream_options"], json::parse(R"({"include_usage":true})"));
  EXPECT_EQ(in_flight(), 0u);

  // Audio asked for: the body goes as it is and the answer comes back whole as JSON.
  provider.on("POST", "/v1/chat/completions").handle([](const testing::RecordedRequest&) {
    Reply r = Reply::text(200, R"({"audio":"UklG"})");
    return r;
  });
  web::Response audio = post("/v1/chat/completions", R"({"model":"custom/fake/m","modalities":["text","audio"]})");
  EXPECT_EQ(audio.status, 200);
  EXPECT_EQ(audio.headers.get("content-type").value_or(""), "application/json");
  EXPECT_EQ(audio.body, R"({"audio":"UklG"})");
  EXPECT_EQ(bodies("/v1/chat/completions").back(), json::parse(R"({"modalities":["text","audio"],"model":"m"})"));
  EXPECT_EQ(in_flight(), 0u);
}

TEST_P(GatewayHandlers, ForcedStreamThatFailsIsNoSuccess) {
  const auto error_only = event_stream({sse(json{{"error", {{"message", "model crashed"}}}}), "data: [DONE]\n\n"});
  const auto cut = event_stream({sse(delta_chunk("Hel"))});
  Reply not_a_stream = Reply::json(200, R"({"error":"wrong path"})");
  Reply missing = Reply::json(404, R"({"error":{"message":"no such model"}})");
  const std::tuple<Reply, int, std::string> cases[] = {
      {error_only, 502, "model crashed"},
      {cut, 502, "upstream stream ended before completion"},
      {missing, 404, "no such model"},
  };
  for (const auto& [reply, status, message] : cases) {
    SCOPED_TRACE(message);
    provider.on("POST", "/v1/chat/completions").handle([reply](const testing::RecordedRequest&) { return reply; });
    web::Response res = post("/v1/chat/completions", R"({"model":"custom/fake/m"})");
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(error_of(res)["message"], message);
    EXPECT_EQ(in_flight(), 0u);
  }
  // A 2xx answer that is no event stream is passed on as it came, never as an empty completion.
  provider.on("POST", "/v1/chat/completions").handle([not_a_stream](const testing::RecordedRequest&) {
    return not_a_stream;
  });
  web::Response res = post("/v1/chat/completions", R"({"model":"custom/fake/m"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":"wrong path"})");
  EXPECT_EQ(in_flight(), 0u);
  // "error" as text or deeper in a chunk is no failure: only a chunk's own member is.
  json nested = delta_chunk(" \"error\"");
  nested["choices"][0]["delta"]["error"] = "not the chunk's";
  const auto mentions = event_stream({sse(nested), sse(finish_chunk()), "data: [DONE]\n\n"});
  provider.on("POST", "/v1/chat/completions").handle([mentions](const testing::RecordedRequest&) { return mentions; });
  web::Response told = post("/v1/chat/completions", R"({"model":"custom/fake/m"})");
  EXPECT_EQ(told.status, 200) << told.body;
  EXPECT_EQ(json::parse(told.body)["choices"][0]["message"]["content"], " \"error\"");
  EXPECT_EQ(in_flight(), 0u);
}

TEST_P(GatewayHandlers, OllamaContextCheckWarmLoadsOnlyAtAnotherLength) {
  settings.ollama_enabled = true;
  settings.ollama_url = provider.url() + "/";
  provider.on("POST", "/api/chat").stream({"{\"message\":{\"content\":\"ok\"}}\n{\"done\":true}\n"});
  provider.on("POST", "/api/generate").json(200, R"({"done":true})");

  // Loaded at the wanted length: no load, no log line.
  provider.on("GET", "/api/ps").json(200, R"({"models":[{"name":"m:latest","context_length":8192}]})");
  support::LogCapture logs("info");
  web::Response same = post("/v1/chat/completions", R"({"model":"ollama/M"})");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(provider.count("/api/generate"), 0u);
  EXPECT_EQ(provider.count("/api/ps"), 1u);

  // Loaded at 2048 while the defaults say 8192: one warm load with the defaults, then the chat.
  provider.on("GET", "/api/ps").json(200, R"({"models":[{"name":"m","context_length":2048}]})");
  web::Response other = post("/v1/chat/completions", R"({"model":"ollama/m","stream":true})");
  EXPECT_EQ(other.status, 200);
  drain(other);
  const std::vector<json> loads = bodies("/api/generate");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(loads[0]["model"], "m");
  EXPECT_EQ(loads[0]["options"]["num_ctx"], 8192);
  EXPECT_NEAR(loads[0]["options"]["top_p"].get<double>(), 0.9, 1e-6);
  EXPECT_NEAR(loads[0]["options"]["repeat_penalty"].get<double>(), 1.1, 1e-6);
  EXPECT_TRUE(logs.contains(support::LogLevel::Info, "reloaded m at context 8192 before inference"));
  // The chat came after the load.
  const auto requests = provider.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back().path, "/api/chat");
  EXPECT_EQ(requests[requests.size() - 2].path, "/api/generate");
  // The chat asks for the same context, so Ollama keeps the model as loaded.
  EXPECT_EQ(bodies("/api/chat").back()["options"]["num_ctx"], 8192);

  // A failed load is logged and the chat still goes out.
  provider.on("POST", "/api/generate").json(500, R"({"error":"out of memory"})");
  web::Response failed = post("/v1/chat/completions", R"({"model":"ollama/m"})");
  EXPECT_EQ(failed.status, 200);
  bool warned = false;
  for (const auto& line : logs.lines()) warned |= line.find("could not set context 8192 for m: ") != std::string::npos;
  EXPECT_TRUE(warned);
}

// Chats that start together for one model share one context check: the server is asked once
// and the model reloaded once, and every chat asks for the length the check settled on.
TEST_P(GatewayHandlers, ChatsThatStartTogetherShareOneOllamaContextCheck) {
  const GatedProcessList ps = ollama_with_gated_process_list();
  const std::shared_ptr<testing::Gate>& gate = ps.gate;
  const std::shared_ptr<std::atomic<int>>& asked = ps.asked;
  ensure_state();
  constexpr int kChats = 4;
  std::vector<runtime::ValueTaskHandle<web::Response>> chats;
  testing::on_runtime(rt, [&] {
    for (int i = 0; i < kChats; ++i) {
      web::Request req = web::Request::make("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                                            R"({"model":"ollama/m"})");
      chats.push_back(runtime::spawn(rt.executor(), handler(std::move(req))));
    }
  });
  // Every chat ran up to its check before the first one's question reached the server.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (*asked == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(*asked, 1);
  gate->open();
  for (auto& chat : chats) EXPECT_EQ(rt.block_on(chat.result()).status, 200);
  EXPECT_EQ(provider.count("/api/ps"), 1u);
  EXPECT_EQ(provider.count("/api/generate"), 1u);
  const std::vector<json> sent = bodies("/api/chat");
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kChats));
  for (const json& b : sent) EXPECT_EQ(b["options"]["num_ctx"], 8192);

  // Once it is over, the next chat checks again.
  provider.on("GET", "/api/ps").json(200, R"({"models":[{"name":"m","context_length":8192}]})");
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"ollama/m"})").status, 200);
  EXPECT_EQ(provider.count("/api/ps"), 2u);
}

// Chats that ask for other options do not wait for each other's check: a chat started while
// another one's check is under way, after the options changed, asks the server itself.
TEST_P(GatewayHandlers, ChatsWithOtherOptionsRunTheirOwnContextCheck) {
  const GatedProcessList ps = ollama_with_gated_process_list();
  const std::shared_ptr<testing::Gate>& gate = ps.gate;
  const std::shared_ptr<std::atomic<int>>& asked = ps.asked;
  ensure_state();
  const auto wait_for_asked = [&](int n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (*asked < n && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  struct Change {
    const char* name;
    void (*apply)(config::Settings&);
  };
  const Change changes[] = {
      {"context length", [](config::Settings& s) { s.model_defaults.context_length = 4096; }},
      {"temperature", [](config::Settings& s) { s.model_defaults.temperature += 0.0001f; }},
      {"keep-alive", [](config::Settings& s) { s.model_defaults.keep_alive_seconds += 1; }},
  };
  std::vector<runtime::ValueTaskHandle<web::Response>> chats;
  const auto start_chat = [&] {
    testing::on_runtime(rt, [&] {
      web::Request req = web::Request::make("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                                            R"({"model":"ollama/m"})");
      chats.push_back(runtime::spawn(rt.executor(), handler(std::move(req))));
    });
  };
  start_chat();
  wait_for_asked(1);
  int expected = 1;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    config::Settings changed = state->settings.live();
    change.apply(changed);
    testing::on_runtime(rt, [&] { state->settings.set_live(changed); });
    start_chat();
    wait_for_asked(++expected);
    EXPECT_EQ(*asked, expected);
  }
  gate->open();
  for (auto& chat : chats) EXPECT_EQ(rt.block_on(chat.result()).status, 200);
  EXPECT_EQ(provider.count("/api/ps"), static_cast<std::size_t>(expected));
}

TEST_P(GatewayHandlers, OllamaContextCheckNeverShrinksALoadedContext) {
  settings.ollama_enabled = true;
  settings.ollama_url = provider.url() + "/";
  ASSERT_EQ(settings.model_defaults.context_length, 8192u);  // the wanted length below
  struct Case {
    const char* name;
    const char* ps;  // the process list
    bool stream;
    std::size_t loads;      // warm loads before the chat (each at 8192)
    std::uint32_t num_ctx;  // what the chat asks for
  };
  const Case cases[] = {
      {"loaded longer", R"({"models":[{"name":"m","context_length":32768}]})", false, 0, 32768},
      {"loaded longer, streamed", R"({"models":[{"name":"m:latest","context_length":16384}]})", true, 0, 16384},
      {"loaded at the wanted length", R"({"models":[{"name":"m","context_length":8192}]})", false, 0, 8192},
      {"loaded shorter", R"({"models":[{"name":"m","context_length":4096}]})", true, 1, 8192},
      {"loaded without a length", R"({"models":[{"name":"m"}]})", false, 1, 8192},
      {"not loaded", R"({"models":[{"name":"other","context_length":32768}]})", false, 1, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider.reset();
    provider.on("GET", "/api/ps").json(200, c.ps);
    provider.on("POST", "/api/generate").json(200, R"({"done":true})");
    provider.on("POST", "/api/chat").stream({"{\"message\":{\"content\":\"ok\"}}\n{\"done\":true}\n"});
    web::Response res = post("/v1/chat/completions",
                             json{{"model", "ollama/m"}, {"stream", c.stream}, {"messages", json::array()}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    drain(res);
    const std::vector<json> loads = bodies("/api/generate");
    EXPECT_EQ(loads.size(), c.loads);
    for (const json& load : loads) EXPECT_EQ(load["options"]["num_ctx"], 8192);
    const std::vector<json> chats = bodies("/api/chat");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0]["options"]["num_ctx"], c.num_ctx);
  }
}

// A custom provider written "custom/{id}/..." gets the Ollama context check while its server is
// an Ollama server; an "auto" one is asked what it is on every chat, and its chat still takes
// the OpenAI-compatible endpoint.
TEST_P(GatewayHandlers, AutoCustomProviderIsAskedWhatItIsOnEveryChat) {
  settings.custom_providers[0].api_type = config::CustomApiType::Auto;
  settings.custom_providers[0].token = " tok ";
  provider.on("POST", "/v1/chat/completions").handle([](const testing::RecordedRequest&) {
    return event_stream(stream_of({"ok"}));
  });
  provider.on("GET", "/api/tags").json(200, R"({"models":[]})");
  provider.on("GET", "/api/ps").json(200, R"({"models":[{"name":"m","context_length":8192}]})");

  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"custom/fake/m"})").status, 200);
  EXPECT_EQ(provider.count("/api/tags"), 1u);
  ASSERT_EQ(provider.count("/api/ps"), 1u);
  EXPECT_EQ(provider.last("/api/ps")->header("Authorization"), "Bearer tok");

  // The server is no Ollama server any more: no context check.
  provider.on("GET", "/api/tags").json(404, R"({"error":"not found"})");
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"custom/fake/m"})").status, 200);
  EXPECT_EQ(provider.count("/api/tags"), 2u);
  EXPECT_EQ(provider.count("/api/ps"), 1u);
  EXPECT_EQ(provider.count("/v1/chat/completions"), 2u);
  EXPECT_EQ(provider.count("/api/chat"), 0u);

  // Named by its bare id (here the default provider), it is not asked.
  settings.bridge.default_provider = "fake";
  state.reset();
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"m"})").status, 200);
  EXPECT_EQ(provider.count("/api/tags"), 2u);
  EXPECT_EQ(provider.count("/v1/chat/completions"), 3u);
}

TEST_P(GatewayHandlers, ClientGoneAfterTheFirstChunkLeavesTheUpstreamReadToItsEnd) {
  // Everything after the first chunk waits until the client has gone.
  auto gate = std::make_shared<testing::Gate>();
  provider.on("POST", "/v1/chat/completions").handle([gate](const testing::RecordedRequest&) {
    Reply r = event_stream(stream_of({"a", "b", "c", "d", "e"}), 30ms);
    r.gate = gate;
    r.held_from = 1;
    return r;
  });
  runtime::BroadcastReceiver rx;
  ensure_state();
  rx = testing::on_runtime(rt, [&] { return state->status.subscribe(); });

  auto res =
      std::make_unique<web::Response>(post("/v1/chat/completions", R"({"model":"custom/fake/m","stream":true})"));
  ASSERT_TRUE(next_piece(*res).has_value());
  EXPECT_EQ(in_flight(), 1u);
  testing::on_runtime(rt, [&] { res.reset(); });
  gate->open();

  ASSERT_TRUE(eventually([&] { return in_flight() == 0; }));
  // The last generation event counts every token the provider sent after the client left.
  std::optional<json> last;
  for (auto r = rx.try_recv(); r.is_message(); r = rx.try_recv()) {
    json t = json::parse(*r.text);
    if (t.value("kind", "") == "generation") last = t;
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["completion_tokens"], 5);
  EXPECT_EQ((*last)["provider"], "fake");
}

TEST_P(GatewayHandlers, FastLinesPublishOnceThenTheFinalDrain) {
  // 50 data lines in 10 frames, 5 ms apart, on a clock that stands still: all inside one
  // 100 ms interval.
  std::vector<std::string> frames;
  for (int f = 0; f < 10; ++f) {
    std::string frame;
    for (int l = 0; l < 5; ++l) frame += sse(delta_chunk("t" + std::to_string(f * 5 + l) + " "));
    frames.push_back(frame);
  }
  frames.push_back("data: [DONE]\n\n");
  provider.on("POST", "/v1/chat/completions").handle([frames](const testing::RecordedRequest&) {
    return event_stream(frames, 5ms);
  });
  ensure_state();
  state->clock = &clock;
  runtime::BroadcastReceiver rx = testing::on_runtime(rt, [&] { return state->status.subscribe(); });

  web::Response res = post("/v1/chat/completions", R"({"model":"custom/fake/m","stream":true})");
  drain(res);
  ASSERT_TRUE(eventually([&] { return in_flight() == 0; }));

  std::vector<json> events;
  int snapshots = 0;
  for (auto r = rx.try_recv(); r.is_message(); r = rx.try_recv()) {
    json t = json::parse(*r.text);
    if (t.value("kind", "") == "generation")
      events.push_back(t);
    else
      ++snapshots;
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["delta"], "t0 ");
  EXPECT_EQ(events[0]["completion_tokens"], 1);
  EXPECT_EQ(events[1]["completion_tokens"], 50);
  EXPECT_TRUE(events[1]["delta"].get<std::string>().starts_with("t1 t2 "));
  // The start, the first line's publication, the end.
  EXPECT_EQ(snapshots, 3);
}

TEST_P(GatewayHandlers, RerankWithoutEndpointIs501AndOtherFailuresPassOn) {
  settings.ollama_enabled = true;
  settings.ollama_url = provider.url();
  const std::tuple<int, int, std::string> cases[] = {
      {404, 501, "returned 404 Not Found for /v1/rerank \u2014 that server exposes no rerank endpoint."},
      {405, 501, "returned 405 Method Not Allowed for /v1/rerank \u2014"},
      // LM Studio answers a path it does not know 200 with an error object.
      {200, 501, "returned 200 OK for /v1/rerank \u2014 that server exposes no rerank endpoint."},
      {400, 400, "bad documents"},
      {500, 500, "bad documents"},
  };
  for (const auto& [upstream, status, text] : cases) {
    SCOPED_TRACE(upstream);
    provider.on("POST", "/v1/rerank").json(upstream, R"({"error":"bad documents"})");
    web::Response res = post("/v1/rerank", R"({"model":"ollama/r","query":"q","documents":["a"]})");
    EXPECT_EQ(res.status, status);
    const std::string message = error_of(res)["message"];
    EXPECT_NE(message.find(text), std::string::npos) << message;
    if (status == 501) {
      EXPECT_TRUE(message.starts_with("provider \"ollama\" at http://127.0.0.1:")) << message;
      EXPECT_TRUE(message.ends_with("\"model\": \"custom/<provider-id>/<model>\".")) << message;
      EXPECT_EQ(error_of(res)["type"], "not_implemented");
      EXPECT_EQ(res.headers.get("x-should-retry").value_or(""), "false");
    }
    EXPECT_EQ(in_flight(), 0u);
  }
  EXPECT_EQ(bodies("/v1/rerank").back()["model"], "r");

  provider.on("POST", "/v1/embeddings").json(404, R"({"error":{"message":"model not found"}})");
  web::Response emb = post("/v1/embeddings", R"({"model":"ollama/e","input":"x"})");
  EXPECT_EQ(emb.status, 404);
  EXPECT_EQ(error_of(emb)["type"], "not_found_error");
  EXPECT_EQ(error_of(emb)["message"], "model not found");

  provider.on("POST", "/v1/rerank").json(200, R"({"results":[{"index":0,"relevance_score":0.5}]})");
  web::Response ranked = post("/v1/rerank", R"({"model":"ollama/r","query":"q","documents":["a"]})");
  EXPECT_EQ(ranked.status, 200);
  EXPECT_EQ(ranked.body, R"({"results":[{"index":0,"relevance_score":0.5}]})");

  provider.on("POST", "/v1/embeddings").json(200, R"({"data":[],"unknown":1})");
  web::Response ok = post("/v1/embeddings", R"({"model":"custom/fake/e","input":"x","extra":{"k":1}})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"data":[],"unknown":1})");
  EXPECT_EQ(bodies("/v1/embeddings").back(), json::parse(R"({"extra":{"k":1},"input":"x","model":"e"})"));
}

TEST_P(GatewayHandlers, ProviderDownAnswers502AndEndsTheActivity) {
  settings.custom_providers[0].url = "http://user:secret@127.0.0.1:1";
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/chat/completions", R"({"model":"custom/fake/m","stream":true})"},
      {"/v1/chat/completions", R"({"model":"custom/fake/m"})"},
      {"/v1/embeddings", R"({"model":"custom/fake/e"})"},
      {"/v1/rerank", R"({"model":"custom/fake/r"})"},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(std::string(path) + body);
    web::Response res = post(path, body);
    EXPECT_EQ(res.status, 502);
    const std::string message = error_of(res)["message"];
    EXPECT_NE(message.find("127.0.0.1:1"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(in_flight(), 0u);
  }
}

// A provider's line or body nested far past the JSON layer's limit: never parsed deep, never
// written back from a parse; the request fails cleanly and the next one is served.
TEST_P(GatewayHandlers, ProviderTextNestedBeyondTheLimitFailsCleanly) {
  const std::string deep_error = R"({"error":)" + std::string(70'000, '[') + std::string(70'000, ']') + "}";
  const Reply deep_line = event_stream({"data: " + deep_error + "\n\n", "data: [DONE]\n\n"});
  const Reply deep_body = Reply::json(500, deep_error);
  const std::tuple<Reply, const char*, int> cases[] = {
      {deep_line, R"({"model":"custom/fake/m"})", 502},
      {deep_line, R"({"model":"custom/fake/m","stream":true})", 200},
      {deep_body, R"({"model":"custom/fake/m"})", 500},
      {deep_body, R"({"model":"custom/fake/m","stream":true})", 500},
  };
  for (const auto& [reply, body, status] : cases) {
    SCOPED_TRACE(body);
    provider.on("POST", "/v1/chat/completions").handle([reply](const testing::RecordedRequest&) { return reply; });
    web::Response res = post("/v1/chat/completions", body);
    EXPECT_EQ(res.status, status);
    drain(res);
    EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
  }
  provider.on("POST", "/v1/chat/completions").handle([](const testing::RecordedRequest&) {
    return event_stream(stream_of({"ok"}));
  });
  EXPECT_EQ(post("/v1/chat/completions", R"({"model":"custom/fake/m"})").status, 200);
}

// A client's tool-call `arguments` text is parsed again for Ollama with the same limit: past it
// the text goes on as it came.
TEST_P(GatewayHandlers, ToolCallArgumentsNestedBeyondTheLimitStayText) {
  settings.ollama_enabled = true;
  settings.ollama_url = provider.url();
  provider.on("GET", "/api/ps").json(200, R"({"models":[]})");
  provider.on("POST", "/api/generate").json(200, R"({"done":true})");
  provider.on("POST", "/api/chat").stream({"{\"message\":{\"content\":\"ok\"}}\n{\"done\":true}\n"});
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string body =
      R"({"model":"ollama/m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function",)"
      R"("function":{"name":"f","arguments":")" +
      deep + R"("}}]}]})";
  for (const char* stream : {"false", "true"}) {
    SCOPED_TRACE(stream);
    std::string with_flag = body;
    with_flag.insert(1, std::string(R"("stream":)") + stream + ",");
    web::Response res = post("/v1/chat/completions", with_flag);
    EXPECT_EQ(res.status, 200) << res.body.substr(0, 200);
    drain(res);
    const std::vector<json> sent = bodies("/api/chat");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["messages"][0]["tool_calls"][0]["function"]["arguments"], deep);
  }
}

// A stream passed through sends the body as the tree of the client's body writes it (members in
// order, compact, `model` the provider's), a large one too, and the next one after it; a body that
// is not well-formed UTF-8 is still refused.
TEST_P(GatewayHandlers, PassedThroughStreamsSendTheBodyAsTheTreeWritesIt) {
  provider.on("POST", "/v1/chat/completions").handle([](const testing::RecordedRequest&) {
    return event_stream(stream_of({"ok"}));
  });
  const auto last_body = [&] {
    std::string text;
    for (const auto& r : provider.requests())
      if (r.path == "/v1/chat/completions") text = r.body;
    return text;
  };
  std::string many = R"({"stream":true,"model":"custom/fake/m","messages":[)";
  for (int i = 0; i < 6000; ++i) many += std::string(i ? "," : "") + R"({"role":"user","content":"m\u00e9 )" +
                                         std::to_string(i) + R"(","n":1e0})";
  many += R"(],"a":{"z":[true,null,-0]}})";
  const std::string small = R"( {"z":1, "model":"custom/fake/m", "a":"\/", "stream":true} )";
  for (const std::string& body : {many, small}) {
    web::Response res = post("/v1/chat/completions", body);
    EXPECT_EQ(res.status, 200);
    drain(res);
    nlohmann::json tree = lumivane::json::read_text<lumivane::json::Rewritable>(body).value;
    tree["model"] = "m";
    EXPECT_EQ(last_body(), lumivane::json::dump(tree));
  }
  web::Response broken = post("/v1/chat/completions", "{\"model\":\"custom/fake/m\",\"stream\":true,\"x\":\"\xff\"}");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(provider.count("/v1/chat/completions"), 2u);
}

// A body the gateway writes again keeps each number's text as the client sent it: integers past
// 64 bits, -0, and floats the shortest form would write otherwise.
TEST_P(GatewayHandlers, RewrittenBodiesKeepEveryNumberAsTheClientWroteIt) {
  settings.ollama_enabled = true;
  settings.ollama_url = provider.url();
  provider.on("GET", "/api/ps").json(200, R"({"models":[]})");
  provider.on("POST", "/api/generate").json(200, R"({"done":true})");
  provider.on("POST", "/api/chat").stream({"{\"message\":{\"content\":\"ok\"}}\n{\"done\":true}\n"});
  provider.on("POST", "/v1/chat/completions").handle([](const testing::RecordedRequest&) {
    return event_stream(stream_of({"ok"}));
  });
  provider.on("POST", "/v1/embeddings").json(200, R"({"data":[]})");
  const std::string numbers =
      R"("seed":12345678901234567890123,"temperature":-0,"top_p":1e0,"top_k":40,"presence_penalty":0.50,)"
      R"("frequency_penalty":-0.0,"max_tokens":1E2)";
  const std::string tool_call =
      R"("messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function",)"
      R"("function":{"name":"f","arguments":"{\"days\":[2.50,-0,12345678901234567890123]}"}}]}])";
  const auto last_body = [&](const std::string& path) {
    std::string text;
    for (const auto& r : provider.requests())
      if (r.path == path) text = r.body;
    return text;
  };
  const std::string kept[] = {"12345678901234567890123", "-0,", "1e0", "40", "0.50", "-0.0", "1E2"};

  for (const char* model : {"custom/fake/m", "ollama/m"}) {
    for (const char* stream : {"false", "true"}) {
      SCOPED_TRACE(std::string(model) + " stream " + stream);
      web::Response res = post("/v1/chat/completions", std::string(R"({"model":")") + model + R"(","stream":)" +
                                                           stream + "," + numbers + "," + tool_call + "}");
      EXPECT_EQ(res.status, 200);
      drain(res);
      const bool ollama = std::string_view(model) == "ollama/m";
      const std::string sent = last_body(ollama ? "/api/chat" : "/v1/chat/completions");
      for (const std::string& text : kept)
        EXPECT_NE(sent.find(":" + text), std::string::npos) << text << " in " << sent;
      if (ollama) {
        EXPECT_NE(sent.find(R"("arguments":{"days":[2.50,-0,12345678901234567890123]})"), std::string::npos) << sent;
        EXPECT_NE(sent.find(R"("num_predict":1E2)"), std::string::npos) << sent;
      }
    }
  }
  EXPECT_EQ(post("/v1/embeddings", R"({"model":"custom/fake/e","input":"x","dimensions":1.0e3,"seed":-0})").status,
            200);
  EXPECT_NE(last_body("/v1/embeddings").find(R"("dimensions":1.0e3,"input":"x","model":"e","seed":-0)"),
            std::string::npos)
      << last_body("/v1/embeddings");
}

// An answer that is read whole (no stream passed through) is bounded at 16 MiB on every
// path: past it the client gets 502 "answer too large", never a part of it.
TEST_P(GatewayHandlers, WholeAnswersPastTheLimitAre502) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  const std::string over(kLimit + 1, ' ');
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/embeddings", R"({"model":"custom/fake/e","input":"x"})"},
      {"/v1/rerank", R"({"model":"custom/fake/r"})"},
      {"/v1/chat/completions", R"({"model":"custom/fake/m","modalities":["audio"]})"},
      {"/v1/chat/completions", R"({"model":"custom/fake/m"})"},  // forced stream answered with no stream
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(std::string(path) + body);
    provider.on("POST", path).json(200, over);
    web::Response res = post(path, body);
    EXPECT_EQ(res.status, 502);
    const std::string message = error_of(res)["message"];
    EXPECT_TRUE(message.ends_with("): answer too large")) << message;
    EXPECT_EQ(in_flight(), 0u);
  }
  // Up to the limit it is passed on.
  provider.on("POST", "/v1/embeddings").json(200, std::string(kLimit, ' '));
  web::Response res = post("/v1/embeddings", R"({"model":"custom/fake/e","input":"x"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.size(), kLimit);
}

TEST_P(GatewayHandlers, CollectedTextPastTheLimitIs502NeverACutCompletion) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  const std::string mib(1024 * 1024, 'a');
  const std::vector<std::string> exactly(16, mib);
  std::vector<std::string> over = exactly;
  over.push_back("b");
  for (const auto& [pieces, status] : {std::pair{exactly, 200}, std::pair{over, 502}}) {
    SCOPED_TRACE(status);
    provider.on("POST", "/v1/chat/completions").handle([&pieces](const testing::RecordedRequest&) {
      return event_stream(stream_of(pieces));
    });
    web::Response res = post("/v1/chat/completions", R"({"model":"custom/fake/m"})");
    ASSERT_EQ(res.status, status);
    if (status == 200) {
      EXPECT_EQ(json::parse(res.body)["choices"][0]["message"]["content"].get<std::string>().size(), kLimit);
    } else {
      EXPECT_EQ(error_of(res)["message"], "upstream answer too large");
    }
    EXPECT_EQ(in_flight(), 0u);
  }
}

web::Response force_stop(runtime::Runtime& rt, state::SharedState state, std::string provider, std::string model) {
  web::Request req = web::Request::make("POST", "/api/models/force-stop", {{"Content-Type", "application/json"}},
                                        json{{"provider", provider}, {"model", model}}.dump());
  return rt.block_on(api::routes::force_stop_model(std::move(state), std::move(req)));
}

TEST_P(GatewayHandlers, ForceStopEndsCustomProviderRequests) {
  std::vector<std::string> hanging = {sse(delta_chunk("Hel")), ""};
  provider.on("POST", "/v1/chat/completions").handle([hanging](const testing::RecordedRequest&) {
    return event_stream(hanging, 60s);
  });

  web::Response res = post("/v1/chat/completions", R"({"model":"custom/fake/m","stream":true})");
  ASSERT_TRUE(next_piece(res).has_value());
  // Recorded under the provider's bare id, as its status records are.
  web::Response stopped = force_stop(rt, state, "fake", "m");
  EXPECT_EQ(stopped.body, R"({"aborted":1,"ok":true})");
  EXPECT_EQ(in_flight(), 0u);
  drain(res);  // ends now that its task is gone

  // A non-streaming chat answers 500 that clients must not retry, after one upstream request.
  auto pending =
      std::async(std::launch::async, [&] { return post("/v1/chat/completions", R"({"model":"custom/fake/m"})"); });
  ASSERT_TRUE(eventually([&] { return in_flight() == 1 && provider.count("/v1/chat/completions") == 2; }));
  EXPECT_EQ(force_stop(rt, state, "fake", "m").body, R"({"aborted":1,"ok":true})");
  web::Response lost = pending.get();
  EXPECT_EQ(lost.status, 500);
  EXPECT_EQ(error_of(lost)["message"], "inference task terminated unexpectedly");
  EXPECT_EQ(lost.headers.get("x-should-retry").value_or(""), "false");
  EXPECT_EQ(provider.count("/v1/chat/completions"), 2u);

  // The same for embeddings and rerank, with their own texts.
  provider.on("POST", "/v1/embeddings").silent();
  provider.on("POST", "/v1/rerank").silent();
  const std::pair<const char*, const char*> waits[] = {
      {"/v1/embeddings", "embeddings task terminated unexpectedly"},
      {"/v1/rerank", "rerank task terminated unexpectedly"},
  };
  for (const auto& [path, text] : waits) {
    SCOPED_TRACE(path);
    const std::string route = path;
    auto waiting = std::async(std::launch::async, [&] { return post(route, R"({"model":"custom/fake/e"})"); });
    ASSERT_TRUE(eventually([&] { return in_flight() == 1 && provider.count(route) == 1; }));
    EXPECT_EQ(force_stop(rt, state, "fake", "e").body, R"({"aborted":1,"ok":true})");
    web::Response res = waiting.get();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(error_of(res)["message"], text);
    EXPECT_EQ(res.headers.get("x-should-retry").value_or(""), "false");
  }
}

// An answer whose connection closes before its announced length.
Reply cut_answer(int status, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}, {"Content-Length", "100000"}, {"Connection", "close"}};
  r.body = "boom-partial";
  return r;
}

TEST_P(GatewayHandlers, ABodyCutMidWayIsNeverPassedOn) {
  settings.ollama_enabled = true;
  settings.ollama_url = provider.url();
  provider.on("GET", "/api/ps").json(200, R"({"models":[{"name":"m","context_length":8192}]})");
  constexpr std::string_view kReadError = "error reading response body for url (";
  struct Case {
    std::string path;
    std::string upstream_path;
    std::string body;
    Reply reply;
    int status;
    std::string message;  // "" for a message that starts with kReadError
  };
  const std::string non_text = R"({"model":"custom/fake/m","modalities":["audio"]})";
  const std::string forced = R"({"model":"custom/fake/m"})";
  const Case cases[] = {
      // A cut 200 is a 502 on every path.
      {"/v1/chat/completions", "/v1/chat/completions", non_text, cut_answer(200, "application/json"), 502, ""},
      {"/v1/chat/completions", "/v1/chat/completions", forced, cut_answer(200, "text/event-stream"), 502, ""},
      {"/v1/embeddings", "/v1/embeddings", R"({"model":"custom/fake/e"})", cut_answer(200, "application/json"), 502,
       ""},
      // A cut failure body is dropped: the status's reason phrase where the failure is passed on...
      {"/v1/chat/completions", "/v1/chat/completions", non_text, cut_answer(500, "application/json"), 500,
       "Internal Server Error"},
      {"/v1/chat/completions", "/v1/chat/completions", forced, cut_answer(500, "application/json"), 500,
       "Internal Server Error"},
      {"/v1/chat/completions", "/api/chat", R"({"model":"ollama/m"})", cut_answer(500, "application/json"), 500,
       "Internal Server Error"},
      {"/v1/chat/completions", "/api/chat", R"({"model":"ollama/m","stream":true})",
       cut_answer(503, "application/json"), 503, "Service Unavailable"},
      // ... and a 502 where the gateway makes the error.
      {"/v1/embeddings", "/v1/embeddings", R"({"model":"custom/fake/e"})", cut_answer(500, "application/json"), 502,
       ""},
      {"/v1/rerank", "/v1/rerank", R"({"model":"custom/fake/r"})", cut_answer(400, "application/json"), 502, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream_path + " " + c.body + " " + std::to_string(c.reply.status));
    provider.on("POST", c.upstream_path).reply(c.reply);
    web::Response res = post(c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    const json answer = json::parse(res.body, nullptr, false);
    const std::string message = answer.is_object() ? answer["error"].value("message", "") : res.body;
    if (c.message.empty()) {
      EXPECT_TRUE(message.starts_with(kReadError)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(message.find("boom-partial"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
  }
}

TEST_P(GatewayHandlers, AFailureBodyOfExactlyTheLimitKeepsItsMessage) {
  const std::string object = R"({"error":"bad input"})";
  const std::size_t limit = gateway::openai_contract::kErrorBodyLimit;
  for (const std::string path : {"/v1/embeddings", "/v1/rerank"}) {
    for (const std::size_t size : {limit, limit + 1}) {
      SCOPED_TRACE(path + " " + std::to_string(size));
      provider.on("POST", path).json(400, object + std::string(size - object.size(), ' '));
      web::Response res = post(path, R"({"model":"custom/fake/x"})");
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(error_of(res)["message"], size == limit ? "bad input" : "Bad Request");
    }
  }
}

TEST_P(GatewayHandlers, ChatsGoToARelayLoopOnlyBeyondTheFewKeptHome) {
  if (GetParam() == 0) GTEST_SKIP() << "no relay loops in this run";
  provider.on("POST", "/v1/chat/completions").handle([](const testing::RecordedRequest&) {
    return event_stream(stream_of({"Hel", "lo"}));
  });
  ensure_state();
  std::atomic<int> handed{0};
  state->relay_loops = state::RelayLoops{rt.executor(),
                                         [this, &handed] {
                                           ++handed;
                                           return rt.relay_executor();
                                         },
                                         /*kept_home=*/1};
  const std::string body = R"({"model":"custom/fake/m","stream":true})";
  auto chat = [&] {
    web::Response res = post("/v1/chat/completions", body);
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(drain(res).find("data: [DONE]"), std::string::npos);
  };
  chat();  // alone in flight: served on the runtime thread
  EXPECT_EQ(handed.load(), 0);
  // With another chat in flight the next one goes to a relay loop, and the one after that
  // stays home again once the other has ended.
  const std::string other = testing::on_runtime(
      rt, [&] { return gateway::stream_task::start_activity(*state, "fake", "m", "m", "processing").inference_id; });
  chat();
  EXPECT_EQ(handed.load(), 1);
  testing::on_runtime(rt, [&] { gateway::stream_task::end_activity(*state, other); });
  chat();
  EXPECT_EQ(handed.load(), 1);
}

TEST_P(GatewayHandlers, AChatCountsBeforeItsFirstTokenOnlyAndOnEveryWayOut) {
  // A streamed chat counts from its request until its first event is out, also while its
  // upstream holds that event.
  auto gate = std::make_shared<testing::Gate>();
  provider.on("POST", "/v1/chat/completions").stream(stream_of({"Hel", "lo"})).hold(gate, 0);
  web::Response held = post("/v1/chat/completions", R"({"model":"custom/fake/m","stream":true})");
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(first_token_tickets(), 1);
  gate->open();
  EXPECT_NE(drain(held).find("data: [DONE]"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return first_token_tickets() == 0; }));

  // Once the first event is out it counts no more, while the rest of its stream is still held.
  auto rest = std::make_shared<testing::Gate>();
  provider.on("POST", "/v1/chat/completions").stream(stream_of({"Hel", "lo"})).hold(rest, 1);
  web::Response started = post("/v1/chat/completions", R"({"model":"custom/fake/m","stream":true})");
  ASSERT_EQ(started.status, 200);
  const std::optional<std::string> first = next_piece(started);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("Hel"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return first_token_tickets() == 0; }));
  rest->open();
  EXPECT_NE(drain(started).find("data: [DONE]"), std::string::npos);

  // A client gone before the first event: the chat stops counting all the same.
  auto gate2 = std::make_shared<testing::Gate>();
  provider.on("POST", "/v1/chat/completions").stream(stream_of({"Hel", "lo"})).hold(gate2, 0);
  std::optional<web::Response> gone = post("/v1/chat/completions", R"({"model":"custom/fake/m","stream":true})");
  ASSERT_EQ(gone->status, 200);
  testing::on_runtime(rt, [&] { gone.reset(); });
  gate2->open();
  EXPECT_TRUE(eventually([&] { return first_token_tickets() == 0 && in_flight() == 0; }));

  // Answers with no first token to wait for: a whole answer (not even while its upstream
  // holds it, on whichever loop it runs), a failure, an unknown model.
  auto whole_gate = std::make_shared<testing::Gate>();
  provider.on("POST", "/v1/chat/completions").stream(stream_of({"Hel", "lo"})).hold(whole_gate, 0);
  const std::size_t sent_before = provider.count("/v1/chat/completions");
  auto whole = std::async(std::launch::async, [&] { return post("/v1/chat/completions", R"({"model":"custom/fake/m"})"); });
  ASSERT_TRUE(eventually([&] { return provider.count("/v1/chat/completions") > sent_before; }));
  EXPECT_EQ(first_token_tickets(), 0);
  whole_gate->open();
  EXPECT_EQ(whole.get().status, 200);
  EXPECT_EQ(first_token_tickets(), 0);
  provider.on("POST", "/v1/chat/completions").json(500, R"({"error":"down"})");
  web::Response failed = post("/v1/chat/completions", R"({"model":"custom/fake/m","stream":true})");
  EXPECT_EQ(failed.status, 500);
  drain(failed);
  EXPECT_TRUE(eventually([&] { return first_token_tickets() == 0; }));
  web::Response unknown = post("/v1/chat/completions", R"({"model":"custom/nobody/m","stream":true})");
  EXPECT_GE(unknown.status, 400);
  EXPECT_EQ(first_token_tickets(), 0);
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

TEST_P(GatewayHandlers, AStuckOllamaContextCheckIsGivenUpAfterItsLimit) {
  settings.ollama_enabled = true;
  settings.ollama_url = provider.url();
  provider.on("GET", "/api/ps").delay(60s).json(200, R"({"models":[]})");  // stuck, as far as the check goes
  provider.on("POST", "/api/chat").stream({"{\"message\":{\"content\":\"ok\"}}\n{\"done\":true}\n"});
  ensure_state();
  state->clock = &clock;
  support::LogCapture logs("warn");
  auto answer = std::async(std::launch::async, [&] { return post("/v1/chat/completions", R"({"model":"ollama/m"})"); });
  ASSERT_TRUE(provider.wait_for_requests("/api/ps", 1, 10s));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(gateway::chat::kContextCheckLimit - 1ms);
  EXPECT_EQ(provider.count("/api/chat"), 0u);  // still within the limit
  clock.advance(1ms);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  web::Response res = answer.get();
  EXPECT_EQ(res.status, 200) << res.body;
  // The chat still asks for the wanted context.
  EXPECT_EQ(bodies("/api/chat").back()["options"]["num_ctx"], 8192);
  EXPECT_TRUE(provider.wait_for_client_aborts(1, 10s));  // the process list was dropped
  int warnings = 0;
  for (const auto& line : logs.lines()) warnings += line.find("context check for m took longer than 10 s") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

TEST_P(GatewayHandlers, AClientThatDoesNotReadHoldsTheUpstreamAtTheQueueBound) {
  // 48 MiB of events as fast as the provider can send them, to a client that reads one piece
  // and then nothing.
  const std::string line = sse(delta_chunk("token"));
  std::string mebibyte;
  while (mebibyte.size() + line.size() <= 1024 * 1024) mebibyte += line;
  provider.on("POST", "/v1/chat/completions").handle([mebibyte](const testing::RecordedRequest&) {
    return event_stream(std::vector<std::string>(48, mebibyte));
  });
  web::Response res = post("/v1/chat/completions", R"({"model":"custom/fake/m","stream":true})");
  ASSERT_TRUE(next_piece(res).has_value());
  // Wait until the provider is held back: nothing more sent for a second.
  std::size_t sent = provider.bytes_sent();
  auto still_since = std::chrono::steady_clock::now();
  const auto give_up = still_since + 120s;
  while (std::chrono::steady_clock::now() - still_since < 1s && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    if (const std::size_t now = provider.bytes_sent(); now != sent) {
      sent = now;
      still_since = std::chrono::steady_clock::now();
    }
  }
  // The queue's 1 MiB, the HTTP client's 256 KiB and what the two socket buffers hold (about
  // 4 MB here): some 5 MB. Bounded in items only, the queue alone took 64 reads of up to 256 KiB
  // (12 to 14 MB sent).
  EXPECT_LT(sent, 9u * 1024 * 1024) << sent;
  EXPECT_EQ(in_flight(), 1u);
  testing::on_runtime(rt, [&] { res = web::Response(); });
}

// ---- The end of a stream reaches a client that reads slowly ----

boost::asio::awaitable<void> relay_custom(state::SharedState state, std::string url,
                                          gateway::stream_task::StreamContext ctx,
                                          gateway::stream_task::ClientSink sink) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  http::Result<http::StreamResponse> sent = co_await http::Client().stream(std::move(request));
  if (!sent) co_return;
  co_await gateway::stream_task::relay_openai_stream(std::move(state), std::move(*sent), std::move(ctx),
                                                     std::move(sink));
}

TEST_P(GatewayHandlers, AnUpstreamFailureReachesAClientWhoseChannelIsFull) {
  // One frame of one line fills the client's one-item channel (a stream's first line is an item
  // of its own); the upstream then breaks while nobody reads.
  provider.on("POST", "/v1/chat/completions").handle([](const testing::RecordedRequest&) {
    Reply r = cut_answer(200, "text/event-stream");
    r.body = "data: " + delta_chunk("Hel").dump() + "\n";
    return r;
  });
  ensure_state();
  auto [tx, rx] = runtime::make_channel<gateway::openai_contract::StreamItem>(1);
  gateway::stream_task::StreamContext ctx = testing::on_runtime(
      rt, [&] { return gateway::stream_task::start_activity(*state, "fake", "m", "custom/fake/m", "processing"); });
  gateway::stream_task::ClientSink sink(std::move(tx));
  runtime::TaskHandle task = testing::on_runtime(rt, [&] {
    return runtime::spawn(rt.executor(),
                          relay_custom(state, provider.url() + "/v1/chat/completions", ctx, std::move(sink)));
  });
  rt.block_on(task.join());  // the relay is done before the client reads anything
  auto first = rt.block_on(rx.recv());
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(std::get<std::string>(*first).find("Hel"), std::string::npos);
  auto last = rt.block_on(rx.recv());
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(std::holds_alternative<gateway::openai_contract::StreamError>(*last));
  EXPECT_FALSE(rt.block_on(rx.recv()).has_value());
  EXPECT_EQ(in_flight(), 0u);
}

// What a sink's channel of one item gives after "a" filled it and `end` ended the stream.
TEST(ClientSink, TheEndOfAStreamIsNeverLostToAFullChannel) {
  using gateway::openai_contract::StreamError;
  using gateway::openai_contract::StreamItem;
  using gateway::stream_task::ClientSink;
  struct Case {
    std::string name;
    std::function<void(runtime::Runtime&, ClientSink&)> end;
    std::optional<std::string> bytes;  // the last item's bytes; nullopt: a failure
  };
  const Case cases[] = {
      {"fail", [](runtime::Runtime&, ClientSink& sink) { sink.fail("upstream broke"); }, std::nullopt},
      {"send_last", [](runtime::Runtime&, ClientSink& sink) { sink.send_last("data: [DONE]\n\n"); },
       "data: [DONE]\n\n"},
      // A client that stops reading gets a failure after what was queued, not a clean end.
      {"stall", [](runtime::Runtime& rt, ClientSink& sink) {
         rt.block_on(sink.send("b"));
         sink.close();
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Runtime rt;
    rt.start();
    auto [tx, rx] = runtime::make_channel<StreamItem>(1);
    ClientSink sink(std::move(tx), 50ms);
    rt.block_on(sink.send("a"));  // fills the channel
    c.end(rt, sink);
    EXPECT_TRUE(sink.gone());
    auto first = rt.block_on(rx.recv());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(std::get<std::string>(*first), "a");
    auto last = rt.block_on(rx.recv());
    ASSERT_TRUE(last.has_value());
    if (c.bytes) {
      EXPECT_EQ(std::get<std::string>(*last), *c.bytes);
    } else {
      EXPECT_TRUE(std::holds_alternative<StreamError>(*last));
    }
    EXPECT_FALSE(rt.block_on(rx.recv()).has_value());
    rt.stop();
  }
}

TEST(ClientSink, AStalledClientIsDroppedAfterTheLimit) {
  runtime::Runtime rt;
  rt.start();
  auto [tx, rx] = runtime::make_channel<gateway::openai_contract::StreamItem>(1);
  gateway::stream_task::ClientSink sink(std::move(tx), 50ms);
  const auto started = std::chrono::steady_clock::now();
  rt.block_on(sink.send("a"));  // fills the channel
  EXPECT_FALSE(sink.gone());
  rt.block_on(sink.send("b"));  // nobody reads: gives up after 50 ms
  EXPECT_TRUE(sink.gone());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  rt.block_on(sink.send("c"));  // skipped at once
  auto first = rt.block_on(rx.recv());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<std::string>(*first), "a");
  auto failure = rt.block_on(rx.recv());  // the body breaks off after what was queued
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(std::holds_alternative<gateway::openai_contract::StreamError>(*failure));
  EXPECT_FALSE(rt.block_on(rx.recv()).has_value());
  rt.stop();
}

INSTANTIATE_TEST_SUITE_P(RelayLoops, GatewayHandlers, ::testing::Values(std::size_t{0}, std::size_t{2}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 0 ? std::string("RuntimeThread") : "RelayLoops" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace lumivane
