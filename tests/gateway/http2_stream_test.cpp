// A streamed chat through /v1 served over HTTP/2 (prior knowledge on a plain port) and over
// HTTP/1.1, on the runtime thread alone and with relay loops (where an HTTP/1.1 connection hands
// its socket to the relay loop for the answer), against a scripted provider that sends its chunks
// apart in time: the client gets each chunk as the provider sends it, and a client that resets
// its stream (or closes its connection) leaves the provider's answer read to its end, with the
// activity gone afterwards.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gateway/v1_routes.hpp"
#include "harness/fake_peer.hpp"
#include "harness/on_runtime.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "web/listener.hpp"
#include "web/serve.hpp"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakePeer;

constexpr auto kGap = 300ms;

std::string chunk(const std::string& content) {
  return "data: {\"id\":\"up\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[{"
         "\"index\":0,\"delta\":{\"content\":\"" +
         content + "\"},\"finish_reason\":null}]}\n\n";
}

// What the client saw: each piece libcurl handed over, with the time it arrived.
struct Received {
  std::vector<std::pair<Clock::time_point, std::string>> pieces;
  std::size_t stop_after = 0;  // abort the transfer after this many pieces (0: never)
};

std::size_t on_piece(char* data, std::size_t size, std::size_t n, void* out) {
  auto* r = static_cast<Received*>(out);
  r->pieces.emplace_back(Clock::now(), std::string(data, size * n));
  if (r->stop_after && r->pieces.size() >= r->stop_after) return 0;  // resets the stream
  return size * n;
}

// How the chat is served: relay loops (0: none) and the client's HTTP version.
struct Served {
  std::size_t relay_loops;
  long http_version;  // CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE or CURL_HTTP_VERSION_1_1
};

class GatewayOverTheWire : public ::testing::TestWithParam<Served> {
 protected:
  void SetUp() override {
    rt.start();
    config::Settings settings;
    settings.ollama_enabled = false;
    settings.lmstudio_enabled = false;
    config::CustomProvider fake;
    fake.id = "fake";
    fake.name = "Fake";
    fake.url = provider.url();
    fake.enabled = true;
    fake.api_type = config::CustomApiType::Openai;
    settings.custom_providers = {fake};
    state = state::AppState::create(settings);
    if (rt.relay_loop_count() != 0)
      state->relay_loops = state::RelayLoops{rt.executor(), [this] { return rt.relay_executor(); }, /*kept_home=*/0};

    script_provider();

    auto listener = web::bind_and_hold("127.0.0.1", {0});
    ASSERT_TRUE(listener);
    port = listener->port();
    task = runtime::spawn(rt.executor(), serve(listener->release(), gateway::v1_routes::router(state).into_handler()));
  }
  void TearDown() override {
    if (task.valid()) {
      task.abort();
      rt.block_on(task.join());
    }
    rt.stop();
  }
  // Four content chunks and the end, a gap apart; with a gate, those from `held_from` on wait
  // for it.
  void script_provider(std::shared_ptr<testing::Gate> gate = nullptr, std::size_t held_from = 0) {
    std::vector<std::string> chunks = {chunk("a"), chunk("b"), chunk("c"), chunk("d"), "data: [DONE]\n\n"};
    FakePeer::Route route = provider.on("POST", "/v1/chat/completions");
    route.header("Content-Type", "text/event-stream")
        .stream(std::move(chunks), std::chrono::duration_cast<std::chrono::milliseconds>(kGap));
    if (gate) route.hold(std::move(gate), held_from);
  }
  static boost::asio::awaitable<void> serve(int fd, web::Handler h) { co_await web::serve(fd, std::move(h)); }

  // POST /v1/chat/completions over the parameter's HTTP version; returns the version used.
  long chat(Received& got) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    const std::string body = R"({"model":"custom/fake/m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, GetParam().http_version);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_piece);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    curl_easy_perform(curl);
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return version;
  }

  bool processing() {
    return testing::on_runtime(rt, [&] { return state->status.view().activity.any_processing; });
  }

  runtime::Runtime rt{GetParam().relay_loops};
  FakePeer provider;
  state::SharedState state;
  runtime::TaskHandle task;
  std::uint16_t port = 0;
};

TEST_P(GatewayOverTheWire, ChunksArriveAsTheProviderSendsThem) {
  Received got;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(chat(got), GetParam().http_version == CURL_HTTP_VERSION_1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2_0);
  std::string all;
  std::vector<Clock::duration> content_at;
  for (const auto& [at, piece] : got.pieces) {
    all += piece;
    if (piece.find("\"content\"") != std::string::npos) content_at.push_back(at - start);
  }
  EXPECT_NE(all.find("\"model\":\"custom/fake/m\""), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("data: [DONE]\n\n")) << all;
  // Four content chunks sent a gap apart arrive apart, not together at the end (the first
  // and the last were sent three gaps apart; a late client still sees more than one).
  ASSERT_GE(content_at.size(), 3u) << all;
  EXPECT_GE(content_at.back() - content_at.front(), kGap);
  EXPECT_FALSE(processing());
}

TEST_P(GatewayOverTheWire, AClientResetLeavesTheAnswerReadToItsEnd) {
  // The rest of the answer waits until the client has gone.
  auto gate = std::make_shared<testing::Gate>();
  script_provider(gate, 1);
  Received got;
  got.stop_after = 1;
  chat(got);
  ASSERT_EQ(got.pieces.size(), 1u);
  // The provider's answer is still being read: the activity stays until its last chunk.
  EXPECT_TRUE(processing());
  const Clock::time_point released = Clock::now();
  gate->open();
  const auto deadline = released + 10s;
  while (processing() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(processing());
  // The four held chunks come a gap apart after the release; an activity ended with the client
  // would be gone at once. Three gaps leave a margin for a loaded machine's timer slack.
  EXPECT_GE(Clock::now() - released, 3 * kGap);
  EXPECT_EQ(provider.count("/v1/chat/completions"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Served, GatewayOverTheWire,
                         ::testing::Values(Served{0, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE}, Served{0, CURL_HTTP_VERSION_1_1},
                                           Served{2, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE}, Served{2, CURL_HTTP_VERSION_1_1}),
                         [](const ::testing::TestParamInfo<Served>& info) {
                           return std::string(info.param.http_version == CURL_HTTP_VERSION_1_1 ? "Http11" : "Http2") +
                                  (info.param.relay_loops == 0 ? "RuntimeThread" : "RelayLoops");
                         });

}  // namespace
}  // namespace lumivane
