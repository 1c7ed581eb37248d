// Chats on the native paths against a scripted Ollama (/api/chat, NDJSON) and LM Studio
// (/api/v1/chat, server-sent events): through the /v1 router with its error layer, and the
// relay tasks on their own where the channel items themselves matter.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/ollama/adapter.hpp"
#include "api/models_routes.hpp"
#include "gateway/first_tokens.hpp"
#include "gateway/native_chat.hpp"
#include "gateway/native_exchange.hpp"
#include "gateway/stream_task.hpp"
#include "gateway/v1_routes.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane {
namespace {

using nlohmann::json;
using testing::FakePeer;
using namespace std::chrono_literals;

// The exact bytes of the event a cut stream must end with. Tests compare it as text, so the key
// order counts: code, message, param, type. The 502 travels inside the event because the response
// has already gone out with status 200.
constexpr std::string_view kEndedEarlyEvent =
    "data: {\"error\":{\"code\":502,\"message\":\"upstream stream ended before completion\",\"param\":null,"
    "\"type\":\"upstream_error\"}}\n\n";

// dump() without an indent writes one line and escapes any line feed inside a string, so the feed
// added here is the only one and marks the end of the record.
std::string ndjson(const json& line) { return line.dump() + "\n"; }
std::string content_line(const std::string& piece) {
  return ndjson({{"message", {{"content", piece}}}, {"done", false}});
}
// The final line of a complete Ollama answer. Its counts are what the usage checks build on: 5
// prompt tokens and 2 generated ones give a total of 7.
std::string done_line() {
  return ndjson({{"done", true}, {"done_reason", "stop"}, {"prompt_eval_count", 5}, {"eval_count", 2}});
}

// Run twice: on the runtime thread alone, and with the chats relayed on relay loops (the
// parameter is their number).
class NativeChat : public ::testing::TestWithParam<std::size_t> {
 protected:
  // Fills in settings only and builds no state yet, so a test can still change them or script the
  // provider before its first post(). Both providers point at the same fake peer and are told
  // apart by path.
  void SetUp() override {
    rt.start();
    settings.ollama_enabled = true;
    settings.ollama_url = provider.url();
    settings.lmstudio_enabled = true;
    settings.lmstudio_url = provider.url();
    // Ollama runs the model at the wanted context: no warm load before the chats.
    provider.on("GET", "/api/ps")
        .json(200,
              json{{"models", {{{"name", "m"}, {"context_length", settings.model_defaults.context_length}}}}}.dump());
  }
  // Stops the runtime while the state, handler and provider still exist; the members are destroyed
  // only after this.
  void TearDown() override { rt.stop(); }

  // Builds the state and its router once, from the settings as they stand at that moment. A test
  // that changes settings later must reset `state` first, otherwise the next post() keeps using
  // the old one.
  void ensure_state() {
    if (state) return;
    state = state::AppState::create(settings);
    // With the parameter 0 the state keeps the relay loops it was created with, which is the
    // runtime-thread run. Otherwise they are set before the router is built from the state, so the
    // first chat already sees them.
    if (rt.relay_loop_count() != 0)
      state->relay_loops = state::RelayLoops{rt.executor(), [this] { return rt.relay_executor(); }, /*kept_home=*/0};
    handler = gateway::v1_routes::router(state).into_handler();
  }

  // Returns as soon as the handler has a response. For a streamed chat that is before the body is
  // read: the pieces are pulled afterwards with next_piece() or drain().
  web::Response post(std::string body) {
    ensure_state();
    web::Request req =
        web::Request::make("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}}, std::move(body));
    return rt.block_on(handler(std::move(req)));
  }

  // Three outcomes: a piece, nullopt at a normal end, and the marker "<failed>" when the body
  // breaks off with an exception. The marker keeps a broken stream from looking like a finished
  // one.
  std::optional<std::string> next_piece(web::Response& res) {
    try {
      return rt.block_on(res.stream());
    } catch (const std::exception&) {
      return std::string("<failed>");
    }
  }
  // Reads a streamed body to its end, or returns a plain body as it is. It stops at the failure
  // marker and leaves it as the last text, so an ends_with("[DONE]...") check on a broken stream
  // fails.
  std::string drain(web::Response& res) {
    if (!res.stream) return res.body;
    std::string out;
    for (auto p = next_piece(res); p; p = next_piece(res)) {
      out += *p;
      if (*p == "<failed>") break;
    }
    return out;
  }
  // The `data:` payloads of a drained stream, [DONE] as the string "[DONE]".
  static std::vector<json> events(const std::string& body) {
    std::vector<json> out;
    std::size_t at = 0;
    // The 6 is the length of "data: ". For "data: {}\n\n" at is 0 and end is 8, so the payload is
    // the 2 characters from 6. The search goes on from the end of the event, so "data: " inside a
    // payload is not taken for a new one, and "event:" lines are skipped. Without a closing blank
    // line the rest of the body is the payload and the loop ends.
    while ((at = body.find("data: ", at)) != std::string::npos) {
      const std::size_t end = body.find("\n\n", at);
      const std::string payload = body.substr(at + 6, end - at - 6);
      out.push_back(payload == "[DONE]" ? json("[DONE]") : json::parse(payload));
      at = end;
    }
    return out;
  }
  static std::string joined_content(const std::vector<json>& evs) {
    std::string text;
    for (const json& ev : evs) {
      // Error events and the "[DONE]" string have no choices and are passed over. The check must
      // come first: operator[] on a const json may not be used with a missing key. A delta without
      // content, as in the finishing chunk, adds nothing.
      if (ev.is_object() && ev.contains("choices")) text += ev["choices"][0]["delta"].value("content", "");
    }
    return text;
  }

  // Reads the status on the runtime thread rather than from the test's own. It needs a state, so
  // post() or ensure_state() has to come first.
  std::size_t in_flight() {
    return testing::on_runtime(rt, [&] { return state->status.inferences_in_flight(); });
  }
  // Polls every 5 ms, for conditions that another thread brings about shortly after the client has
  // its last bytes. The check after the loop gives a condition that came true during the last
  // sleep its chance.
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  static json error_of(const web::Response& res) { return json::parse(res.body)["error"]; }

  // Chats before their first token, on the runtime thread and every relay loop.
  int first_token_tickets() {
    // The tickets are kept per executor, so they are added up. The sum covers every relay loop
    // only if as many calls of relay_executor() as there are loops return a different one each
    // time.
    int n = testing::on_runtime(rt, [&] { return gateway::first_tokens::counted(rt.executor()); });
    for (std::size_t i = 0; i < rt.relay_loop_count(); ++i) n += gateway::first_tokens::counted(rt.relay_executor());
    return n;
  }

  // The order matters: members are destroyed from the last to the first, so the handler and the
  // state go before the runtime whose executors they use, and the provider goes last.
  FakePeer provider;
  runtime::Runtime rt{GetParam()};
  config::Settings settings = config::Settings::defaults();
  state::SharedState state;
  web::Handler handler;
};

// Three provider lines become four events: two content chunks, one chunk with the finish reason
// and usage (5 + 2 = 7), and [DONE]. Only the first chunk carries the role. The final count shows
// that the /v1 endpoint was not asked.
TEST_P(NativeChat, OllamaStreamIsTranslatedAndEndsWithDone) {
  provider.on("POST", "/api/chat").stream({content_line("Hel"), content_line("lo"), done_line()}, 10ms);
  web::Response res = post(R"({"model":"ollama/m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/event-stream");
  const std::string body = drain(res);
  EXPECT_TRUE(body.ends_with("data: [DONE]\n\n")) << body;
  const std::vector<json> evs = events(body);
  ASSERT_EQ(evs.size(), 4u) << body;
  EXPECT_EQ(joined_content(evs), "Hello");
  EXPECT_EQ(evs[0]["choices"][0]["delta"]["role"], "assistant");
  EXPECT_FALSE(evs[1]["choices"][0]["delta"].contains("role"));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(evs[i]["model"], "ollama/m");  // the stamp
    EXPECT_EQ(evs[i]["object"], "chat.completion.chunk");
  }
  EXPECT_EQ(evs[2]["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(evs[2]["usage"]["total_tokens"], 7);
  EXPECT_EQ(evs[3], "[DONE]");
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
  EXPECT_EQ(provider.count("/v1/chat/completions"), 0u);
}

TEST_P(NativeChat, ATranslatedChatCountsUntilItsFirstEventIsOut) {
  const std::vector<std::string> lines = {content_line("Hel"), content_line("lo"), done_line()};
  auto first = std::make_shared<testing::Gate>();
  // hold() takes the number of pieces let through before the gate: 0 keeps back even the first
  // line, while the 1 further down lets one out and holds the rest.
  provider.on("POST", "/api/chat").stream(lines).hold(first, 0);
  web::Response held = post(R"({"model":"ollama/m","stream":true})");
  ASSERT_EQ(held.status, 200);
  // The response is already here with status 200 although no line has come from the provider, so
  // the ticket must outlast the response headers and go only with the first event.
  EXPECT_EQ(first_token_tickets(), 1);
  first->open();
  EXPECT_TRUE(drain(held).ends_with("data: [DONE]\n\n"));
  EXPECT_TRUE(eventually([&] { return first_token_tickets() == 0; }));

  auto rest = std::make_shared<testing::Gate>();
  provider.on("POST", "/api/chat").stream(lines).hold(rest, 1);
  web::Response started = post(R"({"model":"ollama/m","stream":true})");
  ASSERT_EQ(started.status, 200);
  ASSERT_TRUE(next_piece(started).has_value());
  EXPECT_TRUE(eventually([&] { return first_token_tickets() == 0; }));  // the rest still held
  rest->open();
  EXPECT_TRUE(drain(started).ends_with("data: [DONE]\n\n"));

  provider.on("POST", "/api/chat").stream(lines);
  web::Response whole = post(R"({"model":"ollama/m"})");
  EXPECT_EQ(whole.status, 200);
  // Checked without waiting: a collected chat has its whole answer when post() returns, so its
  // ticket must be gone by then.
  EXPECT_EQ(first_token_tickets(), 0);
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

TEST_P(NativeChat, LmStudioStreamAndCollect) {
  // The progress event must produce nothing for the client. That leaves three events out: the
  // text, the finishing chunk with 3 + 1 = 4 tokens, and [DONE].
  const std::vector<std::string> sse = {
      "event: prompt_processing.progress\ndata: {\"type\":\"prompt_processing.progress\",\"progress\":0.5}\n\n",
      "event: message.delta\ndata: {\"type\":\"message.delta\",\"content\":\"Hi\"}\n\n",
      "event: chat.end\ndata: {\"type\":\"chat.end\",\"result\":{\"response_id\":\"resp_1\",\"stats\":"
      "{\"input_tokens\":3,\"total_output_tokens\":1,\"tokens_per_second\":12}}}\n\n"};
  provider.on("POST", "/api/v1/chat").header("content-type", "text/event-stream").stream(sse);

  web::Response res = post(R"({"model":"lmstudio/m","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(res.status, 200);
  const std::string body = drain(res);
  const std::vector<json> evs = events(body);
  ASSERT_EQ(evs.size(), 3u) << body;
  EXPECT_EQ(evs[0]["choices"][0]["delta"], json::parse(R"({"content":"Hi","role":"assistant"})"));
  EXPECT_EQ(evs[1]["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(evs[1]["usage"], json::parse(R"({"completion_tokens":1,"prompt_tokens":3,"total_tokens":4})"));
  EXPECT_EQ(evs[2], "[DONE]");
  // A single user message with plain text reaches the native API as a bare `input` string, not as
  // a list of messages.
  EXPECT_EQ(json::parse(provider.last("/api/v1/chat")->body)["input"], "hi");

  // Not streaming: one completion whose id is the provider's response id, after the activity ended.
  web::Response whole = post(R"({"model":"lmstudio/m","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(whole.status, 200) << whole.body;
  const json completion = json::parse(whole.body);
  EXPECT_EQ(completion["id"], "resp_1");
  EXPECT_EQ(completion["model"], "lmstudio/m");
  EXPECT_EQ(completion["choices"][0]["message"]["content"], "Hi");
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_EQ(provider.count("/v1/chat/completions"), 0u);
}

// Two ways a provider says it lacks the native endpoint: Ollama with a 404, LM Studio with status
// 200 and an error text in the body. Both must lead to one request on /v1/chat/completions,
// streamed or not.
TEST_P(NativeChat, MissingNativeEndpointIsRelayedInOpenAiMode) {
  const std::string chunk =
      R"({"choices":[{"delta":{"content":"up"},"finish_reason":null,"index":0}],"id":"x","object":"chat.completion.chunk"})";
  const std::string last =
      R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"id":"x","object":"chat.completion.chunk"})";
  provider.on("POST", "/v1/chat/completions")
      .header("content-type", "text/event-stream")
      .stream({"data: " + chunk + "\n\n", "data: " + last + "\n\n", "data: [DONE]\n\n"});
  for (const char* model : {"ollama/m", "lmstudio/m"}) {
    SCOPED_TRACE(model);
    provider.on("POST", "/api/chat").json(404, R"({"error":"404 page not found"})");
    provider.on("POST", "/api/v1/chat")
        .json(200, R"x({"error":"Unexpected endpoint or method. (POST /api/v1/chat)"})x");
    // The count runs on through the loop, because each model makes two fallback requests, one
    // streamed and one not: it is 0 before the first model and 2 before the second.
    const std::size_t before = provider.count("/v1/chat/completions");
    web::Response res = post(json{{"model", model}, {"stream", true}, {"messages", json::array()}}.dump());
    ASSERT_EQ(res.status, 200);
    const std::vector<json> evs = events(drain(res));
    ASSERT_EQ(evs.size(), 3u);  // the provider's own [DONE], none added
    EXPECT_EQ(joined_content(evs), "up");
    // The provider's chunks carry no model at all, so this name can only have been put in by the
    // gateway.
    EXPECT_EQ(evs[0]["model"], model);
    EXPECT_EQ(provider.count("/v1/chat/completions"), before + 1);
    const json sent = json::parse(provider.last("/v1/chat/completions")->body);
    // The client sent no stream_options; the gateway adds them to the fallback request so that the
    // stream reports its usage.
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent["stream_options"], json::parse(R"({"include_usage":true})"));

    // Not streaming: the fallback's stream aggregated.
    web::Response whole = post(json{{"model", model}, {"messages", json::array()}}.dump());
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(json::parse(whole.body)["choices"][0]["message"]["content"], "up");
  }
  EXPECT_EQ(in_flight(), 0u);
}

TEST_P(NativeChat, FallbackAnswerThatIsNoStreamIsPassedOn) {
  // A fallback endpoint that ignores `stream`: a non-streaming client gets its answer as it is
  // (never an empty completion), a streaming one gets the bytes through.
  const std::string completion = R"({"choices":[{"message":{"content":"whole"}}],"object":"chat.completion"})";
  provider.on("POST", "/api/chat").json(404, "{}");
  provider.on("POST", "/v1/chat/completions").json(200, completion);
  web::Response whole = post(R"({"model":"ollama/m"})");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, completion);
  EXPECT_EQ(whole.headers.get("content-type").value_or(""), "application/json");
  web::Response streamed = post(R"({"model":"ollama/m","stream":true})");
  EXPECT_EQ(streamed.status, 200);
  // The same bytes come through with no model stamp and no [DONE] added, since this body holds no
  // events to work on.
  EXPECT_EQ(drain(streamed), completion);
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

// The provider labels its events text/plain. The client asked for a stream and must get
// text/event-stream whatever the provider's header says.
TEST_P(NativeChat, AFallbackStreamIsAlwaysAnEventStream) {
  provider.on("POST", "/api/chat").json(404, "{}");
  provider.on("POST", "/v1/chat/completions")
      .header("content-type", "text/plain")
      .stream({"data: {\"choices\":[{\"delta\":{\"content\":\"up\"},\"index\":0}]}\n\n", "data: [DONE]\n\n"});
  web::Response res = post(R"({"model":"ollama/m","stream":true})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(joined_content(events(drain(res))), "up");
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

TEST_P(NativeChat, AWholeJsonAnswerWithoutALineFeedIsFinal) {
  // Ollama answering one JSON object, no line feed after it: the answer, not a reason to ask
  // /v1 (which would run the model a second time).
  provider.on("POST", "/api/chat")
      .json(200, R"({"message":{"role":"assistant","content":"once"},"done":true,"done_reason":"stop"})");
  // A scripted failure makes a wrong second request show up twice, in the status the client gets
  // and in the count below.
  provider.on("POST", "/v1/chat/completions").json(500, R"({"error":"must not be asked"})");
  for (const char* body : {R"({"model":"ollama/m"})", R"({"model":"ollama/m","stream":true})"}) {
    SCOPED_TRACE(body);
    web::Response res = post(body);
    EXPECT_EQ(res.status, 200);
    const std::string text = drain(res);
    EXPECT_NE(text.find("once"), std::string::npos) << text;
  }
  // Two bodies were posted, one collected and one streamed, and each may ask the provider only
  // once.
  EXPECT_EQ(provider.count("/api/chat"), 2u);
  EXPECT_EQ(provider.count("/v1/chat/completions"), 0u);
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

// A response_format, streamed or not, and an image part each send the request to /v1 straight
// away. The count of 0 for the native path shows that it was not tried first.
TEST_P(NativeChat, LmStudioRequestsTheNativeApiWouldWeakenTakeThePassThrough) {
  provider.on("POST", "/v1/chat/completions")
      .header("content-type", "text/event-stream")
      .stream({"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}]}\n\n", "data: [DONE]\n\n"});
  const char* bodies[] = {
      R"({"model":"lmstudio/m","stream":true,"response_format":{"type":"json_object"}})",
      R"({"model":"lmstudio/m","response_format":{"type":"json_object"}})",
      R"({"model":"lmstudio/m","stream":true,"messages":[{"role":"user","content":[{"type":"image_url",)"
      R"("image_url":{"url":"data:image/png;base64,QUJD"}}]}]})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    web::Response res = post(body);
    EXPECT_EQ(res.status, 200);
    drain(res);
  }
  EXPECT_EQ(provider.count("/v1/chat/completions"), 3u);
  EXPECT_EQ(provider.count("/api/v1/chat"), 0u);
}

// The counterpart of the 404 case: a 500 means the endpoint exists and failed, so asking /v1 would
// only run the model again. The status is kept and the provider's error string becomes the
// message.
TEST_P(NativeChat, NativeFailureStatusIsNotRetried) {
  provider.on("POST", "/api/chat").json(500, R"({"error":"model runner crashed"})");
  for (const char* body : {R"({"model":"ollama/m","stream":true})", R"({"model":"ollama/m"})"}) {
    SCOPED_TRACE(body);
    web::Response res = post(body);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(error_of(res)["message"], "model runner crashed");
    EXPECT_EQ(in_flight(), 0u);
  }
  EXPECT_EQ(provider.count("/v1/chat/completions"), 0u);

  // Provider down: 502 with the transport error, the activity gone.
  settings.ollama_url = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  // The state was built with the old address. Dropping it makes the next post() build a new one
  // from the changed settings, where nothing listens on the port.
  state.reset();
  web::Response down = post(R"({"model":"ollama/m","stream":true})");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(in_flight(), 0u);
}

// An error that arrives after the stream has begun can no longer change the 200, so it becomes an
// event of its own, followed by [DONE]. The collected form still has its status to set and answers
// 502 with the same message.
TEST_P(NativeChat, ProviderErrorsAreNoSuccess) {
  provider.on("POST", "/api/chat").stream({content_line("a"), ndjson({{"error", "boom"}})});
  web::Response res = post(R"({"model":"ollama/m","stream":true})");
  ASSERT_EQ(res.status, 200);
  const std::string body = drain(res);
  const std::vector<json> evs = events(body);
  ASSERT_EQ(evs.size(), 3u) << body;
  EXPECT_EQ(evs[1], json::parse(R"({"error":{"code":502,"message":"boom","param":null,"type":"upstream_error"}})"));
  EXPECT_EQ(evs[2], "[DONE]");

  web::Response whole = post(R"({"model":"ollama/m"})");
  EXPECT_EQ(whole.status, 502);
  EXPECT_EQ(error_of(whole)["message"], "boom");

  // LM Studio's error event.
  provider.on("POST", "/api/v1/chat")
      .header("content-type", "text/event-stream")
      .stream({"event: error\ndata: {\"type\":\"error\",\"error\":{\"message\":\"no such model\"}}\n\n"});
  web::Response lms = post(R"({"model":"lmstudio/m"})");
  EXPECT_EQ(lms.status, 502);
  EXPECT_EQ(error_of(lms)["message"], "no such model");
  EXPECT_EQ(in_flight(), 0u);
}

// Ending the body is not enough to complete an answer: the final record must have come, `done` for
// Ollama and `chat.end` for LM Studio. Text received before the cut still reaches a streaming
// client; a collecting one gets 502 instead of half an answer.
TEST_P(NativeChat, BodyCutBeforeItsFinalLine) {
  provider.on("POST", "/api/chat").stream({content_line("Hel")});
  web::Response res = post(R"({"model":"ollama/m","stream":true})");
  const std::string body = drain(res);
  EXPECT_TRUE(body.ends_with(std::string(kEndedEarlyEvent) + "data: [DONE]\n\n")) << body;
  EXPECT_EQ(joined_content(events(body)), "Hel");
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));

  web::Response whole = post(R"({"model":"ollama/m"})");
  EXPECT_EQ(whole.status, 502);
  EXPECT_EQ(error_of(whole)["message"], "upstream stream ended before completion");

  // The same for LM Studio's events without "chat.end".
  provider.on("POST", "/api/v1/chat")
      .header("content-type", "text/event-stream")
      .stream({"event: message.delta\ndata: {\"type\":\"message.delta\",\"content\":\"Hel\"}\n\n"});
  web::Response lms = post(R"({"model":"lmstudio/m","stream":true})");
  const std::string lms_body = drain(lms);
  EXPECT_TRUE(lms_body.ends_with(std::string(kEndedEarlyEvent) + "data: [DONE]\n\n")) << lms_body;
  web::Response lms_whole = post(R"({"model":"lmstudio/m"})");
  EXPECT_EQ(lms_whole.status, 502);
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));

  // A final line without its line feed still counts.
  provider.on("POST", "/api/chat").stream({content_line("x"), done_line().substr(0, done_line().size() - 1)});
  // The missing feed must not cost the last record: the usage it carries, 5 prompt tokens, has to
  // be in the answer.
  web::Response complete = post(R"({"model":"ollama/m"})");
  EXPECT_EQ(complete.status, 200) << complete.body;
  EXPECT_EQ(json::parse(complete.body)["usage"]["prompt_tokens"], 5);

  // A connection that breaks mid-body: the same event, then [DONE], the body ending normally.
  provider.on("POST", "/api/chat").handle([](const testing::RecordedRequest&) {
    testing::Reply r;
    // The header promises 1000 bytes and the body is far shorter, so closing the connection is a
    // read error for the gateway and not a regular end as in the cases above.
    r.headers = {{"Content-Length", "1000"}, {"Connection", "close"}};
    r.body = content_line("cut");
    return r;
  });
  web::Response broken = post(R"({"model":"ollama/m","stream":true})");
  const std::string broken_body = drain(broken);
  EXPECT_TRUE(broken_body.ends_with(std::string(kEndedEarlyEvent) + "data: [DONE]\n\n")) << broken_body;
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

// Sixteen pieces of 1 MiB and one more byte, 16,777,217 in all, are too much to collect. The limit
// concerns text held in memory, so the streamed form of the same answer must pass.
TEST_P(NativeChat, CollectedTextPastTheLimitIs502WhileTheStreamGoesThrough) {
  const std::string mib(1024 * 1024, 'a');
  std::vector<std::string> ollama_lines(16, content_line(mib));
  ollama_lines.push_back(content_line("b"));
  ollama_lines.push_back(done_line());
  provider.on("POST", "/api/chat").stream(ollama_lines);
  std::vector<std::string> lms_events(
      16, "data: " + json{{"type", "message.delta"}, {"content", mib}}.dump() + "\n\n");
  // The byte past 16 MiB comes as reasoning here, not as content as in the Ollama lines.
  lms_events.push_back("data: {\"type\":\"reasoning.delta\",\"content\":\"b\"}\n\n");
  lms_events.push_back("data: {\"type\":\"chat.end\",\"result\":{}}\n\n");
  provider.on("POST", "/api/v1/chat").header("content-type", "text/event-stream").stream(lms_events);

  for (const char* model : {"ollama/m", "lmstudio/m"}) {
    SCOPED_TRACE(model);
    web::Response whole = post(json{{"model", model}}.dump());
    EXPECT_EQ(whole.status, 502);
    EXPECT_EQ(error_of(whole)["message"], "upstream answer too large");
    EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
  }

  // Streamed, the same answer is no burden: it reaches the client whole.
  web::Response res = post(R"({"model":"ollama/m","stream":true})");
  ASSERT_EQ(res.status, 200);
  const std::vector<json> evs = events(drain(res));
  // 16 x 1,048,576 + 1: nothing was cut off on the way to the client.
  EXPECT_EQ(joined_content(evs).size(), 16 * mib.size() + 1);
  EXPECT_EQ(evs.back(), "[DONE]");
  EXPECT_TRUE(eventually([&] { return in_flight() == 0; }));
}

TEST_P(NativeChat, InvalidUtf8LineIsStillTranslated) {
  // The byte E9 on its own is not valid UTF-8. The line is written by hand because dump() throws
  // on such a string. The bad byte must come out as U+FFFD, in UTF-8 EF BF BD, and the rest of the
  // line must survive.
  provider.on("POST", "/api/chat").stream({"{\"message\":{\"content\":\"caf\xE9\"},\"done\":false}\n", done_line()});
  web::Response res = post(R"({"model":"ollama/m","stream":true})");
  const std::vector<json> evs = events(drain(res));
  EXPECT_EQ(joined_content(evs), "caf\xEF\xBF\xBD");
  EXPECT_EQ(evs.back(), "[DONE]");
}

// Dropping the response stands for a client that went away. The chat must go on reading the
// provider, so that its token counts still arrive and are published.
TEST_P(NativeChat, ClientGoneMidStreamLeavesTheUpstreamReadToItsEnd) {
  std::vector<std::string> lines;
  for (const char* piece : {"a", "b", "c", "d", "e"}) lines.push_back(content_line(piece));
  lines.push_back(ndjson({{"done", true}, {"eval_count", 5}}));
  // Everything after the first line waits until the client has gone.
  auto gate = std::make_shared<testing::Gate>();
  provider.on("POST", "/api/chat").stream(lines, 30ms).hold(gate, 1);
  ensure_state();
  // Subscribed before the chat is posted, so that nothing it publishes is missed.
  runtime::BroadcastReceiver rx = testing::on_runtime(rt, [&] { return state->status.subscribe(); });

  // Held by pointer so that the response can be destroyed at a chosen moment, and on the runtime
  // thread. The gate opens only after that, so every line but the first is sent with no client
  // left.
  auto res = std::make_unique<web::Response>(post(R"({"model":"ollama/m","stream":true})"));
  ASSERT_TRUE(next_piece(*res).has_value());
  EXPECT_EQ(in_flight(), 1u);
  testing::on_runtime(rt, [&] { res.reset(); });
  gate->open();

  ASSERT_TRUE(eventually([&] { return in_flight() == 0; }));
  EXPECT_EQ(provider.client_aborts(), 0u);  // read to its end
  std::optional<json> last;
  // Takes whatever is queued and keeps the last generation message. The 5 checked below stands
  // only in the provider's final line, so it proves that the body was read that far.
  for (auto r = rx.try_recv(); r.is_message(); r = rx.try_recv()) {
    json t = json::parse(*r.text);
    if (t.value("kind", "") == "generation") last = t;
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ((*last)["completion_tokens"], 5);
  EXPECT_EQ((*last)["provider"], "ollama");
}

// Calls the route function directly, past the /v1 router. The model is named without its provider
// prefix: "m", not "ollama/m".
web::Response force_stop(runtime::Runtime& rt, state::SharedState state, std::string provider, std::string model) {
  web::Request req = web::Request::make("POST", "/api/models/force-stop", {{"Content-Type", "application/json"}},
                                        json{{"provider", provider}, {"model", model}}.dump());
  return rt.block_on(api::routes::force_stop_model(std::move(state), std::move(req)));
}

TEST_P(NativeChat, ForceStopMidStreamEndsWithoutDone) {
  // The next piece is a minute away, so within the test's 5 seconds only the forced stop can end
  // the upstream request.
  provider.on("POST", "/api/chat").stream({content_line("Hel"), ""}, 60s);
  web::Response res = post(R"({"model":"ollama/m","stream":true})");
  ASSERT_EQ(res.status, 200);
  std::optional<std::string> first = next_piece(res);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("Hel"), std::string::npos);
  EXPECT_EQ(force_stop(rt, state, "ollama", "m").body, R"({"aborted":1,"ok":true})");
  const std::string rest = drain(res);
  // A missing [DONE] is how the client can tell a stopped answer from a finished one. drain()
  // returns whether the body ends or fails, and either is accepted here.
  EXPECT_EQ(rest.find("[DONE]"), std::string::npos) << rest;
  EXPECT_TRUE(provider.wait_for_client_aborts(1, 5s));
  EXPECT_EQ(in_flight(), 0u);
}

// ---- The relay task on its own: what goes into the client's channel ----

boost::asio::awaitable<void> relay_ollama(state::SharedState state, std::string base,
                                          gateway::stream_task::StreamContext ctx,
                                          gateway::stream_task::ClientSink sink) {
  // The arguments are taken by value because the coroutine runs on after the call that spawned it.
  // The route and body live in its frame, so they stay valid across the awaits.
  gateway::routing::ResolvedRoute route;
  route.base_url = std::move(base);
  json body = json::parse(R"({"model":"m"})");
  http::Result<gateway::native_exchange::NativeAnswer> answer =
      co_await gateway::ollama_native_ndjson::post_ollama_native_chat(adapters::ollama::kNativeChat, route, body,
                                                                      std::nullopt);
  if (!answer) co_return;
  co_await gateway::native_chat::relay_native_stream(std::move(state), adapters::ollama::kNativeChat,
                                                     std::move(*answer), std::move(ctx), std::move(sink));
}

TEST_P(NativeChat, OneChannelItemPerFrameAndLinesJoinedAcrossFrames) {
  ensure_state();
  // content_line() puts `done` before `message`, as the library sorts keys, so the first 9 bytes
  // are {"done":f and the cut falls inside `false`. That frame holds no whole line and must give
  // no item.
  const std::string line1 = content_line("a");
  const std::string line2 = content_line("b");
  // Two lines in one frame; then one line cut in two frames; then the end.
  // Gaps wide enough that a busy relay does not find two frames waiting at once.
  provider.on("POST", "/api/chat").stream({line1 + line2, line1.substr(0, 9), line1.substr(9), done_line()}, 300ms);
  auto [tx, rx] = gateway::openai_contract::make_chunk_channel();
  gateway::stream_task::StreamContext ctx = testing::on_runtime(
      rt, [&] { return gateway::stream_task::start_activity(*state, "ollama", "m", "ollama/m", "processing"); });
  gateway::stream_task::ClientSink sink(std::move(tx));
  // The captures by reference hold because on_runtime() returns only after the lambda has run. The
  // sink is moved into the task, so the relay alone writes to the channel.
  runtime::TaskHandle task = testing::on_runtime(
      rt, [&] { return runtime::spawn(rt.executor(), relay_ollama(state, provider.url(), ctx, std::move(sink))); });
  std::vector<std::string> items;
  for (;;) {
    std::optional<gateway::openai_contract::StreamItem> item = rt.block_on(rx.recv());
    if (!item) break;
    // An item of another kind than text makes std::get throw, which fails the test.
    items.push_back(std::get<std::string>(*item));
  }
  // Four frames and four items, but not one for one: the joined pair, the cut line once its second
  // half is in, the finishing chunk, and [DONE], which has no frame of its own.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(events(items[0]).size(), 2u);  // both lines of the first frame
  EXPECT_EQ(joined_content(events(items[0])), "ab");
  EXPECT_EQ(joined_content(events(items[1])), "a");  // the cut line, once, when it is whole
  EXPECT_EQ(events(items[2])[0]["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(items[3], "data: [DONE]\n\n");
  // Read without waiting: the activity must have ended by the time the channel does.
  EXPECT_EQ(in_flight(), 0u);
  rt.block_on(task.join());
}

// Runs each TEST_P above twice, with 0 and with 2 relay loops.
INSTANTIATE_TEST_SUITE_P(RelayLoops, NativeChat, ::testing::Values(std::size_t{0}, std::size_t{2}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           // Test names may hold only letters, digits and underscores and must
                           // differ: these become RuntimeThread and RelayLoops2.
                           return info.param == 0 ? std::string("RuntimeThread") : "RelayLoops" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace lumivane
