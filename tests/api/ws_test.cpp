// The live channel /api/ws over real sockets: the first message, forwarding, visibility
// reports, the client count, a client that falls behind, and the access rule of the upgrade.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/ws.hpp"
#include "harness/on_runtime.hpp"
#include "harness/server_fixture.hpp"
#include "json/reader.hpp"

namespace lumivane::api::testing {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::on_runtime;
using lumivane::testing::websocket_request;
using Frame = RawConnection::Frame;

constexpr int kText = 1;
constexpr int kBinary = 2;
constexpr int kClose = 8;
constexpr int kPing = 9;
constexpr int kPong = 10;

// Polls `cond` until it holds or `timeout` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class WsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    settings.ollama_enabled = false;
    settings.lmstudio_enabled = false;
  }

  void start() {
    StartHooks hooks;
    hooks.ws_handler = ws::ws_handler;
    start_server(std::move(hooks));
  }

  // An upgraded connection whose first message (the snapshot) has been read into `first`.
  std::unique_ptr<RawConnection> connect(std::string* first = nullptr, HeaderList extra = {}) {
    auto c = std::make_unique<RawConnection>("127.0.0.1", port);
    EXPECT_TRUE(c->send(websocket_request("/api/ws", extra)));
    auto res = c->read_response();
    EXPECT_TRUE(res && res->status == 101) << (res ? res->status : 0);
    auto frame = c->read_frame();
    EXPECT_TRUE(frame && frame->opcode == kText && frame->fin);
    if (first && frame) *first = frame->payload;
    return c;
  }

  // Sends a ping and waits for its pong: every message sent before it has been handled.
  void sync(RawConnection& c) {
    ASSERT_TRUE(c.send_frame(kPing, "sync"));
    auto frame = c.read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, kPong);
    EXPECT_EQ(frame->payload, "sync");
  }

  void close(RawConnection& c) {
    ASSERT_TRUE(c.send_frame(kClose, std::string("\x03\xe8", 2)));
    EXPECT_TRUE(c.closed_by_peer());
  }

  std::uint64_t clients() {
    return on_runtime(rt, [&] { return state->viewers.ws_clients; });
  }
  bool visible() {
    return on_runtime(rt, [&] { return state->viewers.dashboard_visible; });
  }
  void set_visible(bool on) {
    on_runtime(rt, [&] { state->viewers.dashboard_visible = on; });
  }
};

state::ModelRecord record(std::string provider, std::string name) {
  state::ModelRecord m;
  m.id = provider + ":" + name;
  m.provider = std::move(provider);
  m.name = std::move(name);
  return m;
}

TEST_F(WsTest, ConnectGetsOneMergedSnapshotThenEveryPublishedText) {
  start();
  on_runtime(rt, [&] {
    state::StatusSnapshot report;
    report.models = {record("ollama", "llama3")};
    report.updated_at = "2025-03-01T12:00:00+00:00";
    state->status.replace_provider_snapshot(report, state::Stamp::Keep);
    state->status.begin_load(state::LoadActivity{"ollama", "llama3", "2025-03-01T12:00:00+00:00", 30});
  });
  const std::string merged = *on_runtime(rt, [&] { return state->status.view_text(); });

  std::string first;
  auto c = connect(&first);
  EXPECT_EQ(first, merged);
  auto snapshot = nlohmann::json::parse(first);
  EXPECT_EQ(snapshot["models"][0]["loading"], true);
  EXPECT_EQ(snapshot["updated_at"], "2025-03-01T12:00:00+00:00");
  // The providers' report is unchanged.
  EXPECT_FALSE(on_runtime(rt, [&] { return state->status.provider_snapshot().models[0].loading; }));
  EXPECT_EQ(clients(), 1u);
  EXPECT_TRUE(visible());

  // Every text of the channel, unchanged, one frame each, in order: a snapshot, a download
  // job and a generation event alike. Nothing else was published, so the first frame after
  // the one on connecting is the first of these.
  const std::vector<std::string> texts = {
      R"({"ollama":{},"models":[],"updated_at":"x"})",
      R"({"job_id":"j1","provider":"ollama","model":"m","status":"downloading","percent":12.5})",
      R"({"completion_tokens":3,"delta":"hi","kind":"generation","model":"m","phase":"generating","provider":"ollama"})",
      std::string(100'000, 'x'),  // a long text is still one frame
  };
  for (const auto& t : texts) state->status.send_event(t);
  for (const auto& t : texts) {
    auto frame = c->read_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, kText);
    EXPECT_TRUE(frame->fin);
    EXPECT_EQ(frame->payload, t);
  }

  close(*c);
  EXPECT_TRUE(eventually([&] { return clients() == 0; }));
  EXPECT_EQ(state->status.receiver_count(), 0u);
}

TEST_F(WsTest, VisibilityReports) {
  start();
  auto c = connect();
  struct Case {
    bool before;
    int opcode;
    std::string text;
    bool after;
  };
  const Case cases[] = {
      {true, kText, R"({"type":"visibility","hidden":true})", false},
      {false, kText, R"({"type":"visibility","hidden":false})", true},
      {false, kText, R"({"type":"visibility"})", true},
      {false, kText, R"({"type":"visibility","hidden":"true"})", true},
      {false, kText, R"({"type":"visibility","hidden":null})", true},
      {true, kText, R"({"hidden":true,"type":"visibility","page":"models"})", false},
      // Anything else changes nothing.
      {false, kText, "ping", false},
      {false, kText, R"([{"type":"visibility","hidden":false}])", false},
      {false, kText, R"({"type":"Visibility","hidden":false})", false},
      {true, kText, R"({"type":"Visibility","hidden":true})", true},
      {true, kText, R"({"type":"visibility ","hidden":true})", true},
      {true, kText, R"({"kind":"visibility","hidden":true})", true},
      {false, kText, R"({"type":"visibility","hidden":false)", false},
      {false, kBinary, R"({"type":"visibility","hidden":false})", false},
  };
  for (const auto& k : cases) {
    set_visible(k.before);
    ASSERT_TRUE(c->send_frame(k.opcode, k.text));
    sync(*c);
    EXPECT_EQ(visible(), k.after) << k.text;
  }
  EXPECT_EQ(clients(), 1u);  // none of these ended the connection
}

// A deeply nested text is refused by the nesting limit at once; a message over 16 MiB
// closes the connection with 1009 (too big) before its payload is read.
TEST_F(WsTest, HostileMessagesAreBounded) {
  start();
  auto c = connect();
  set_visible(false);
  ASSERT_TRUE(c->send_frame(kText, std::string(8 * 1024 * 1024, '[')));
  const auto sent = std::chrono::steady_clock::now();
  auto health = get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  sync(*c);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);  // not stuck in the parse
  EXPECT_FALSE(visible());
  EXPECT_EQ(clients(), 1u);

  // A frame that announces 20 MiB (masked, no payload sent).
  std::string head = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  const std::uint64_t length = 20ull * 1024 * 1024;
  for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  head.append("\x01\x02\x03\x04", 4);
  ASSERT_TRUE(c->send(head));
  auto frame = c->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, kClose);
  ASSERT_GE(frame->payload.size(), 2u);
  EXPECT_EQ((static_cast<unsigned char>(frame->payload[0]) << 8) | static_cast<unsigned char>(frame->payload[1]), 1009);
  EXPECT_TRUE(c->closed_by_peer());
  EXPECT_TRUE(eventually([&] { return clients() == 0; }));
}

TEST_F(WsTest, OneFlagForAllDashboardsAndTheClientCount) {
  start();
  auto first = connect();
  ASSERT_TRUE(first->send_frame(kText, R"({"type":"visibility","hidden":true})"));
  sync(*first);
  EXPECT_FALSE(visible());

  // A second dashboard makes the flag true when it connects.
  auto second = connect();
  EXPECT_TRUE(visible());
  EXPECT_EQ(clients(), 2u);
  ASSERT_TRUE(second->send_frame(kText, R"({"type":"visibility","hidden":true})"));
  sync(*second);

  // A client that just goes away (no close frame) is counted out as well; the flag keeps
  // the value of the last report.
  second.reset();
  EXPECT_TRUE(eventually([&] { return clients() == 1; }));
  close(*first);
  EXPECT_TRUE(eventually([&] { return clients() == 0; }));
  EXPECT_FALSE(visible());
}

// A client that stops reading while a long text is on its way: what is sent meanwhile waits
// in that client's own queue. Up to web::kMaxQueuedBytes behind the long text it gets every
// text in order once it reads again; past that bound it alone is dropped, without a close
// frame, while another client gets everything at once.
TEST_F(WsTest, SlowClientKeepsEveryTextUpToItsBoundAndHoldsNobody) {
  start();
  const std::string big = "\"" + std::string(8 * 1024 * 1024, 'b') + "\"";
  const std::string mib(1024 * 1024, 'm');
  struct Case {
    const char* name;
    int small;     // short texts after the long one
    int large;     // texts of 1 MiB after those
    bool dropped;  // the slow client is dropped
  };
  const Case cases[] = {
      {"thousands of short texts", 3000, 0, false},
      {"within the bound", 100, 24, false},
      {"past the bound", 10, 40, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto slow = connect();
    auto fast = connect();
    ASSERT_TRUE(slow->limit_receive_buffer(64 * 1024));
    // The fast client reads all the time, up to the last text.
    std::vector<std::string> got;
    std::atomic<std::size_t> count{0};
    std::jthread reader([&] {
      for (;;) {
        auto f = fast->read_frame(120s);
        if (!f) return;
        got.push_back(std::move(f->payload));
        ++count;
        if (got.back() == "end") return;
      }
    });
    state->status.send_event(big);
    // The long text cannot all fit into the socket buffers: its write waits for this client.
    ASSERT_TRUE(slow->wait_readable());
    for (int i = 0; i < k.small; ++i) state->status.send_event(std::to_string(i));
    // The long texts at the pace of the fast client: only the slow one falls behind.
    for (int i = 0; i < k.large; ++i) {
      state->status.send_event(mib);
      const std::size_t want = static_cast<std::size_t>(1 + k.small + i + 1);
      ASSERT_TRUE(eventually([&] { return count.load() >= want; }, 120s)) << i;
    }
    state->status.send_event("end");
    reader.join();

    // The fast client is not held up by the slow one.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(k.small + k.large + 2));
    EXPECT_EQ(got.front().size(), big.size());
    for (int i = 0; i < k.small; ++i) ASSERT_EQ(got[1 + i], std::to_string(i));
    for (int i = 0; i < k.large; ++i) ASSERT_EQ(got[1 + k.small + i].size(), mib.size());
    EXPECT_EQ(got.back(), "end");
    std::optional<Frame> frame;

    if (k.dropped) {
      EXPECT_TRUE(eventually([&] { return clients() == 1; }, 120s));
      // Whatever arrives, the connection ends without the last text and without a close frame.
      for (;;) {
        frame = slow->read_frame(120s);
        if (!frame) break;
        EXPECT_NE(frame->opcode, kClose);
        EXPECT_NE(frame->payload, "end");
      }
      EXPECT_TRUE(slow->closed_by_peer());
    } else {
      frame = slow->read_frame(120s);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->payload.size(), big.size());
      for (int i = 0; i < k.small; ++i) {
        frame = slow->read_frame(120s);
        ASSERT_TRUE(frame) << i;
        ASSERT_EQ(frame->payload, std::to_string(i));
      }
      for (int i = 0; i < k.large; ++i) {
        frame = slow->read_frame(120s);
        ASSERT_TRUE(frame) << i;
        ASSERT_EQ(frame->payload.size(), mib.size());
      }
      frame = slow->read_frame(120s);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->payload, "end");
      EXPECT_EQ(clients(), 2u);
    }
    slow.reset();
    fast.reset();
    ASSERT_TRUE(eventually([&] { return clients() == 0; }, 120s));
  }

  // The dropped client may simply connect again.
  auto again = connect();
  state->status.send_event("after");
  auto frame = again->read_frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, "after");
}

TEST_F(WsTest, UpgradeFromAForeignPageNeedsTheToken) {
  start();
  // A loopback connection opened by a page of another origin.
  for (const char* origin : {"https://evil.example", "http://127.0.0.1.evil.com", "http://localhost:80.evil.com"}) {
    RawConnection foreign("127.0.0.1", port);
    ASSERT_TRUE(foreign.send(websocket_request("/api/ws", {{"Origin", origin}})));
    auto res = foreign.read_response();
    ASSERT_TRUE(res) << origin;
    EXPECT_EQ(res->status, 401) << origin;
    EXPECT_EQ(res->body, "");
  }
  EXPECT_EQ(clients(), 0u);

  std::string first;
  auto with_token =
      connect(&first, {{"Origin", "https://evil.example"}, {"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(clients(), 1u);

  // A local request without the upgrade headers gets the upgrade's own refusal.
  auto plain = get("/api/ws");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
}

// The handler applies the access rule itself, also when nothing in front of it did.
TEST_F(WsTest, HandlerRepeatsTheAccessRule) {
  state = state::AppState::create(settings);
  const auto lan = web::SocketAddr::v4({192, 168, 1, 20}, 50123);
  const auto loopback = web::SocketAddr::v4({127, 0, 0, 1}, 50123);
  const web::Headers upgrade = {{"Host", "192.168.1.5:8787"},
                                {"Connection", "Upgrade"},
                                {"Upgrade", "websocket"},
                                {"Sec-WebSocket-Version", "13"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    web::SocketAddr peer;
    std::string method;
    bool upgrade_headers;
    std::optional<std::string> authorization;
    int status;
  };
  const std::string bearer = std::string("Bearer ") + kToken;
  const Case cases[] = {
      {lan, "GET", true, std::nullopt, 401},
      {lan, "GET", true, bearer, 101},
      {lan, "GET", true, std::string("bearer ") + kToken, 401},
      {lan, "GET", true, bearer + " ", 401},
      {lan, "GET", false, bearer, 400},
      {lan, "POST", true, bearer, 405},
      {lan, "GET", false, std::nullopt, 400},
  };
  for (const auto& k : cases) {
    web::Headers headers;
    if (k.upgrade_headers) {
      headers = upgrade;
    } else {
      headers.add("Host", "192.168.1.5:8787");
    }
    if (k.authorization) headers.add("Authorization", *k.authorization);
    web::Request req = web::Request::make(k.method, "/api/ws", headers);
    req.peer = k.peer;
    web::Response res = rt.block_on(ws::ws_handler(state, std::move(req)));
    EXPECT_EQ(res.status, k.status) << k.method << " " << k.authorization.value_or("-");
    EXPECT_EQ(res.is_websocket(), k.status == 101);
    if (k.status == 401) {
      EXPECT_EQ(res.body, "");
    }
  }
  web::Headers local = upgrade;
  local.set("Host", "127.0.0.1:8787");
  web::Request req = web::Request::make("GET", "/api/ws", local);
  req.peer = loopback;
  EXPECT_EQ(rt.block_on(ws::ws_handler(state, std::move(req))).status, 101);
}

}  // namespace
}  // namespace lumivane::api::testing
