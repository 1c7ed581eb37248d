// The native chat posts against fake Ollama and LM Studio servers: the native request, the one
// fallback and the answer's mode by its final URL.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "adapters/lmstudio/adapter.hpp"
#include "adapters/ollama/adapter.hpp"
#include "gateway/native_exchange.hpp"
#include "harness/fake_peer.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::gateway::native_exchange {
namespace {

using lumivane::testing::FakePeer;
using nlohmann::json;

// What a post gave, read whole on the runtime thread.
struct Outcome {
  std::optional<std::string> failure;
  int status = 0;
  bool native = false;
  std::string body;
};

boost::asio::awaitable<Outcome> read_outcome(http::Result<NativeAnswer> answer) {
  Outcome out;
  if (!answer) {
    out.failure = answer.error().text;
    co_return out;
  }
  out.status = answer->response.status();
  out.native = answer->native;
  http::Result<std::string> rest = co_await answer->response.read_all();
  out.body = answer->head + rest.value_or("");
  co_return out;
}

boost::asio::awaitable<Outcome> ollama(ResolvedRoute route, json body, std::optional<std::uint32_t> num_ctx) {
  http::Result<NativeAnswer> answer =
      co_await ollama_native_ndjson::post_ollama_native_chat(adapters::ollama::kNativeChat, route, body, num_ctx);
  co_return co_await read_outcome(std::move(answer));
}

boost::asio::awaitable<Outcome> lms(ResolvedRoute route, json body) {
  http::Result<NativeAnswer> answer =
      co_await lms_native_sse::post_lms_native_chat(adapters::lmstudio::kNativeChat, route, body);
  co_return co_await read_outcome(std::move(answer));
}

class NativeExchange : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  void TearDown() override { rt.stop(); }

  ResolvedRoute route(std::string base) {
    ResolvedRoute r;
    r.headers.set("authorization", "Bearer t0k");
    r.provider = providers::ProviderRef::ollama();
    r.model = "m";
    r.base_url = std::move(base);
    r.openai_root = r.base_url + "/v1";
    return r;
  }
  Outcome post_ollama(const json& body, std::optional<std::uint32_t> num_ctx = std::nullopt) {
    return rt.block_on(ollama(route(peer.url()), body, num_ctx));
  }
  Outcome post_lms(const json& body) { return rt.block_on(lms(route(peer.url()), body)); }

  runtime::Runtime rt;
  FakePeer peer;
};

const json kChat = json::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,)"
                               R"("stream_options":{"x":1},"temperature":0.5})");

TEST_F(NativeExchange, OllamaNativeAnswerIsReadAsNative) {
  peer.on("POST", "/api/chat")
      .header("content-type", "application/x-ndjson")
      .stream({"{\"message\":{\"content\":\"a\"}}\n", "{\"done\":true}\n"});
  const Outcome out = post_ollama(kChat, 8192);
  ASSERT_FALSE(out.failure) << *out.failure;
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(out.native);
  EXPECT_EQ(out.body, "{\"message\":{\"content\":\"a\"}}\n{\"done\":true}\n");
  const auto sent = peer.last("/api/chat").value();
  EXPECT_EQ(sent.header("authorization"), "Bearer t0k");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","options":{"num_ctx":8192,"temperature":0.5},)"
            R"("prompt_eval_progress":100,"stream":true})");
  EXPECT_EQ(peer.count("/v1/chat/completions"), 0u);
}

TEST_F(NativeExchange, NumCtxOnlyWhenWantedAndNotGiven) {
  const adapters::NativeChat& native = adapters::ollama::kNativeChat;
  EXPECT_FALSE(ollama_native_ndjson::ollama_chat_body(native, json::parse(R"({"model":"m"})"), std::nullopt)
                   .contains("options"));
  EXPECT_EQ(ollama_native_ndjson::ollama_chat_body(native, json::parse(R"({"model":"m"})"), 4096)["options"],
            json::parse(R"({"num_ctx":4096})"));
}

TEST_F(NativeExchange, FallbackOnAMissingNativeEndpoint) {
  struct Case {
    const char* name;
    int status;
    const char* content_type;
    const char* body;
  };
  const Case cases[] = {
      {"404", 404, "application/json", R"({"error":"not found"})"},
      {"400", 400, "text/plain", "bad"},
      {"422", 422, "application/json", "{}"},
      {"2xx error object", 200, "application/json; charset=utf-8", R"({"error":"Unexpected endpoint or method."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    peer.on("POST", "/api/v1/chat").status(c.status).header("content-type", c.content_type).body(c.body);
    peer.on("POST", "/v1/chat/completions")
        .header("content-type", "text/event-stream")
        .stream({"data: {\"choices\":[]}\n\n", "data: [DONE]\n\n"});
    const Outcome out = post_lms(kChat);
    ASSERT_FALSE(out.failure) << *out.failure;
    EXPECT_EQ(out.status, 200);
    EXPECT_FALSE(out.native);
    EXPECT_EQ(out.body, "data: {\"choices\":[]}\n\ndata: [DONE]\n\n");
    EXPECT_EQ(peer.count("/api/v1/chat"), 1u);
    const auto retry = peer.last("/v1/chat/completions").value();
    EXPECT_EQ(retry.header("authorization"), "Bearer t0k");
    // The client's body, its stream members replaced, compact with sorted keys.
    EXPECT_EQ(retry.body, R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
                          R"("stream_options":{"include_usage":true},"temperature":0.5})");
  }
}

TEST_F(NativeExchange, OtherAnswersAreFinal) {
  // Native 500 and 401 are not retried; the fallback's own failure is final too.
  for (int status : {500, 401}) {
    SCOPED_TRACE(status);
    peer.reset();
    peer.on("POST", "/api/chat").json(status, R"({"error":"boom"})");
    const Outcome out = post_ollama(kChat);
    EXPECT_EQ(out.status, status);
    EXPECT_EQ(out.body, R"({"error":"boom"})");
    EXPECT_EQ(peer.count("/v1/chat/completions"), 0u);
  }
  peer.reset();
  peer.on("POST", "/api/chat").json(404, R"({"error":"no"})");
  peer.on("POST", "/v1/chat/completions").json(404, R"({"error":"model not found"})");
  Outcome out = post_ollama(kChat);
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(out.body, R"({"error":"model not found"})");
  EXPECT_EQ(peer.count("/v1/chat/completions"), 1u);

  // A 2xx JSON answer that is not an error object is the answer, its bytes kept, whether or
  // not a line feed ends it.
  for (const std::string body : {"{\"done\":true}\n", "{\"done\":true}"}) {
    SCOPED_TRACE(body);
    peer.reset();
    peer.on("POST", "/api/chat").json(200, body);
    out = post_ollama(kChat);
    EXPECT_EQ(out.status, 200);
    EXPECT_TRUE(out.native);
    EXPECT_EQ(out.body, body);
    EXPECT_EQ(peer.count("/v1/chat/completions"), 0u);
  }
}

// How long a post took and what it had read when it returned; the answer is then dropped.
boost::asio::awaitable<std::pair<std::chrono::milliseconds, std::string>> timed_post(ResolvedRoute route, json body) {
  const auto start = std::chrono::steady_clock::now();
  http::Result<NativeAnswer> answer =
      co_await ollama_native_ndjson::post_ollama_native_chat(adapters::ollama::kNativeChat, route, body, std::nullopt);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  co_return std::make_pair(took, answer ? answer->head : std::string("<failed>"));
}

TEST_F(NativeExchange, AJsonTypedStreamIsNotHeldBackToItsEnd) {
  // A stream sent as application/json: the post returns once its first line shows it is no
  // error object, not when the answer ends.
  peer.on("POST", "/api/chat")
      .header("content-type", "application/json")
      .stream({"{\"message\":{\"content\":\"a\"}}\n", "{\"done\":true}\n"}, std::chrono::seconds(20));
  const auto [took, head] = rt.block_on(timed_post(route(peer.url()), kChat));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(head, "{\"message\":{\"content\":\"a\"}}\n");
  EXPECT_EQ(peer.count("/v1/chat/completions"), 0u);
}

TEST_F(NativeExchange, ModeFollowsTheFinalUrl) {
  // A native path redirected to the OpenAI endpoint is read as OpenAI chunks.
  peer.on("POST", "/api/chat").redirect("/v1/chat/completions", 307);
  peer.on("POST", "/v1/chat/completions").header("content-type", "text/event-stream").stream({"data: [DONE]\n\n"});
  Outcome out = post_ollama(kChat);
  EXPECT_EQ(out.status, 200);
  EXPECT_FALSE(out.native);
  // ...and one redirected to another native path stays native.
  peer.reset();
  peer.on("POST", "/old/api/chat").redirect("/api/chat", 307);
  peer.on("POST", "/api/chat").stream({"{\"done\":true}\n"});
  ResolvedRoute r = route(peer.url() + "/old");
  out = rt.block_on(ollama(r, kChat, std::nullopt));
  EXPECT_TRUE(out.native);

  EXPECT_TRUE(url_path_ends_with("http://h:1/api/chat", "/api/chat"));
  EXPECT_TRUE(url_path_ends_with("http://h:1/x/api/chat?a=1#f", "/api/chat"));
  EXPECT_FALSE(url_path_ends_with("http://h:1/v1/chat/completions", "/api/chat"));
  EXPECT_FALSE(url_path_ends_with("http://h:1/x?q=/api/chat", "/api/chat"));
  EXPECT_FALSE(url_path_ends_with("http://api/chat", "/api/chat"));
}

TEST_F(NativeExchange, NoAnswerIsAFailureWithoutUserinfo) {
  const std::uint16_t port = lumivane::testing::closed_port();
  const Outcome out = rt.block_on(ollama(route("http://user:secret@127.0.0.1:" + std::to_string(port)), kChat, 2048));
  ASSERT_TRUE(out.failure);
  EXPECT_NE(out.failure->find("/api/chat"), std::string::npos) << *out.failure;
  EXPECT_EQ(out.failure->find("secret"), std::string::npos) << *out.failure;
}

}  // namespace
}  // namespace lumivane::gateway::native_exchange
