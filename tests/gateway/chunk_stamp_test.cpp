// Stamping of streamed chat answers: the per-line rewrite and the body stream over the chunk
// channel.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/server.hpp"
#include "gateway/openai_contract.hpp"
#include "harness/raw_http.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/time.hpp"
#include "web/serve.hpp"

namespace lumivane::gateway::openai_contract {
namespace {

ChunkStamp fixed_stamp() { return ChunkStamp{"chatcmpl-inf-1", "my-model", 1700000000}; }

TEST(ChunkStamp, MakeTakesIdModelAndTimeOnce) {
  const std::int64_t before = support::unix_seconds_now();
  ChunkStamp s = ChunkStamp::make("42ab", "llama3:8b");
  EXPECT_EQ(s.id, "chatcmpl-42ab");
  EXPECT_EQ(s.model, "llama3:8b");
  EXPECT_GE(s.created, before);
  EXPECT_LE(s.created, support::unix_seconds_now());
}

TEST(ChunkStamp, StampLine) {
  const std::string tail = R"("created":1700000000,"id":"chatcmpl-inf-1","model":"my-model"})";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      // Pass-through chunk with its own id, created and provider-side model.
      {R"(data: {"id":"up-1","object":"chat.completion.chunk","created":5,"model":"prov/x","choices":[]})",
       R"(data: {"choices":[],"created":5,"id":"up-1","model":"my-model","object":"chat.completion.chunk"})"},
      // A chunk made from a native stream: id and created are added.
      {R"(data: {"choices":[{"delta":{"content":"hi"},"index":0}]})",
       R"(data: {"choices":[{"delta":{"content":"hi"},"index":0}],)" + tail},
      // Null members count as present.
      {R"(data: {"id":null,"created":null,"model":null})", R"(data: {"created":null,"id":null,"model":"my-model"})"},
      // Spaces (and other white space) around the object are trimmed; output is compact and sorted.
      {"data:    { \"b\" : 1 , \"a\" : [ 1.5 , true ] }  \t", R"(data: {"a":[1.5,true],"b":1,)" + tail},
      {"data: \xC2\xA0{}", R"(data: {)" + tail},
      {"data: {}", R"(data: {)" + tail},
      {R"(data: {"x":"\u00e9\n"})", "data: {" + tail.substr(0, tail.size() - 1) + ",\"x\":\"\xC3\xA9\\n\"}"},
      // Left alone.
      {"data: [DONE]", std::nullopt},
      {R"(data: {"error":{"message":"boom"},"model":"prov/x"})", std::nullopt},
      {R"(data: {"error":null})", std::nullopt},
      {R"(data:{"a":1})", std::nullopt},
      {R"( data: {"a":1})", std::nullopt},
      {R"(Data: {"a":1})", std::nullopt},
      {"data: ", std::nullopt},
      {"data:", std::nullopt},
      {"data: [1,2]", std::nullopt},
      {R"(data: "text")", std::nullopt},
      {R"(data: {"a":)", std::nullopt},
      {R"(data: {"a":1} {"b":2})", std::nullopt},
      {"event: message", std::nullopt},
      {": keep-alive", std::nullopt},
      {"id: 7", std::nullopt},
      {"", std::nullopt},
      {"data: {\"a\":" + std::string(200, '[') + std::string(200, ']') + "}", std::nullopt},
  };
  const ChunkStamp s = fixed_stamp();
  for (const auto& [line, want] : cases) EXPECT_EQ(s.stamp_line(line), want) << line;
}

// ---- the body stream ----

struct Collected {
  std::vector<std::string> pieces;
  bool failed = false;
  std::string failure;
  std::optional<std::size_t> done_at;  // the piece after which the end probe said "done"
};

// Reads the body to its end. With an end probe: once it says "done", the next call must give
// the end (anything else is recorded as UNEXPECTED).
boost::asio::awaitable<Collected> drain(web::BodyProducer body, std::function<bool()> done = {}) {
  Collected out;
  for (;;) {
    if (done && !out.pieces.empty() && !out.done_at && done()) {
      out.done_at = out.pieces.size() - 1;
      std::optional<std::string> after;
      try {
        after = co_await body();
      } catch (const StreamFailure& e) {
        out.pieces.push_back(std::string("UNEXPECTED failure: ") + e.what());
        co_return out;
      }
      if (after) out.pieces.push_back("UNEXPECTED:" + *after);
      co_return out;
    }
    std::optional<std::string> piece;
    try {
      piece = co_await body();
    } catch (const StreamFailure& e) {
      out.failed = true;
      out.failure = e.what();
    }
    if (out.failed) {
      // The body ends after its failure.
      std::optional<std::string> after = co_await body();
      if (after) out.pieces.push_back("UNEXPECTED:" + *after);
      co_return out;
    }
    if (!piece) co_return out;
    out.pieces.push_back(std::move(*piece));
  }
}

class StampStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  void TearDown() override { rt.stop(); }

  // Sends `items` (at most 64), closes the channel and reads the stamped body to its end.
  Collected stream(std::vector<StreamItem> items, std::size_t max_held = kMaxHeldLine, bool batched = false) {
    auto [tx, rx] = make_chunk_channel();
    for (auto& item : items) EXPECT_EQ(tx.try_send(std::move(item)), runtime::TrySend::sent);
    tx.close();
    std::function<bool()> done;
    web::BodyProducer body = batched ? stamp_sse_stream_batched(std::move(rx), fixed_stamp(), max_held, &done)
                                     : stamp_sse_stream(std::move(rx), fixed_stamp(), max_held);
    return rt.block_on(drain(std::move(body), std::move(done)));
  }

  static std::vector<StreamItem> chunks(std::vector<std::string> texts) {
    std::vector<StreamItem> items;
    for (auto& t : texts) items.emplace_back(std::move(t));
    return items;
  }

  runtime::Runtime rt;
};

const std::string kTail = R"("created":1700000000,"id":"chatcmpl-inf-1","model":"my-model"})";

TEST_F(StampStreamTest, OneLinePerPieceWithBlankLinesOnTheirOwn) {
  Collected c = stream(chunks({
      "data: {\"id\":\"up\",\"created\":9,\"model\":\"prov\",\"choices\":[]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n"
      "data: [DONE]\n\n",
  }));
  EXPECT_FALSE(c.failed);
  const std::vector<std::string> want = {
      "data: {\"choices\":[],\"created\":9,\"id\":\"up\",\"model\":\"my-model\"}\n",
      "\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]," + kTail + "\n",
      "\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]," + kTail + "\n",
      "\n",
      "data: [DONE]\n",
      "\n",
  };
  EXPECT_EQ(c.pieces, want);
}

TEST_F(StampStreamTest, OtherLinesPassByteForByte) {
  Collected c = stream(chunks({
      "event: delta\r\n",
      ": comment\n",
      "id: 3\n",
      "data:{\"a\":1}\n",
      "data: {\"error\":{\"message\":\"x\"},\"model\":\"prov\"}\r\n",
      "data: [DONE]\r\n",
      "\r\n",
      "event: \xFF\xFE\r\n",
  }));
  const std::vector<std::string> want = {
      "event: delta\r\n",
      ": comment\n",
      "id: 3\n",
      "data:{\"a\":1}\n",
      "data: {\"error\":{\"message\":\"x\"},\"model\":\"prov\"}\r\n",
      "data: [DONE]\r\n",
      "\r\n",
      "event: \xFF\xFE\r\n",
  };
  EXPECT_EQ(c.pieces, want);
}

TEST_F(StampStreamTest, StampedLinesLoseTheirCarriageReturnsAndInvalidBytes) {
  Collected c = stream(chunks({"data: {\"a\":1}\r\r\n", "data: {\"t\":\"x\xFFy\"}\n"}));
  const std::vector<std::string> want = {
      "data: {\"a\":1," + kTail + "\n",
      "data: {" + kTail.substr(0, kTail.size() - 1) + ",\"t\":\"x\xEF\xBF\xBDy\"}\n",
  };
  EXPECT_EQ(c.pieces, want);
}

TEST_F(StampStreamTest, EventSplitOverChunksIsStampedOnceWhole) {
  Collected c = stream(chunks({"da", "ta: {\"choices\":[{\"delta\":{\"con", "tent\":\"hi\"}}]}\n", "\n"}));
  const std::vector<std::string> want = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]," + kTail + "\n",
      "\n",
  };
  EXPECT_EQ(c.pieces, want);
}

TEST_F(StampStreamTest, UnterminatedLastLineIsFlushedUnchangedWhenTheChannelCloses) {
  // Also what a force-stop looks like: the reader's sender is dropped mid-stream, the buffered
  // bytes go out and the body ends normally, without a [DONE].
  Collected c = stream(chunks({"data: {\"a\":1}\n\ndata: {\"b\":", "2}"}));
  EXPECT_FALSE(c.failed);
  const std::vector<std::string> want = {"data: {\"a\":1," + kTail + "\n", "\n", "data: {\"b\":2}"};
  EXPECT_EQ(c.pieces, want);

  EXPECT_TRUE(stream({}).pieces.empty());
}

TEST_F(StampStreamTest, StreamErrorFailsTheBodyAndDropsTheBuffer) {
  std::vector<StreamItem> items = chunks({"data: {}\n", "data: {\"partial\":"});
  items.emplace_back(StreamError{"connection reset"});
  items.emplace_back(std::string("never seen\n"));
  Collected c = stream(std::move(items));
  EXPECT_TRUE(c.failed);
  EXPECT_EQ(c.failure, "connection reset");
  const std::vector<std::string> want = {"data: {" + kTail + "\n"};
  EXPECT_EQ(c.pieces, want);
}

TEST_F(StampStreamTest, OverLongLinePassesUnchangedInsteadOfBeingHeld) {
  Collected c = stream(chunks({"data: {\"a\":\"0123456789", "abc\"}\ndata: {}\n"}), /*max_held=*/16);
  const std::vector<std::string> want = {
      "data: {\"a\":\"0123456789",
      "abc\"}\n",
      "data: {" + kTail + "\n",
  };
  EXPECT_EQ(c.pieces, want);
}

// The batched body joins what is ready at once into one piece; its bytes, and where it fails,
// are those of the line-by-line body.
// Streams as frames, for the stamping with a 24-byte held-line limit: several events in a frame,
// other lines, carriage returns and an invalid byte, events split across frames and an
// unterminated tail, an over-long line.
const std::vector<std::vector<std::string>>& frame_scripts() {
  static const std::vector<std::vector<std::string>> scripts = {
      {"data: {\"id\":\"up\",\"created\":9,\"model\":\"prov\",\"choices\":[]}\n\ndata: {\"a\":1}\n\n",
       "data: [DONE]\n\n"},
      {"event: delta\r\n", ": comment\n", "data: {\"t\":\"x\xFFy\"}\r\n", "\r\n"},
      {"da", "ta: {\"choices\":[{\"delta\":{\"con", "tent\":\"hi\"}}]}\n", "\n", "data: {\"b\":", "2}"},
      {"data: {\"a\":\"0123456789", "abc\"}\ndata: {}\n", "data: {}\n\n"},
  };
  return scripts;
}

TEST_F(StampStreamTest, BatchedBodyHasTheSameBytesInFewerPieces) {
  for (const auto& script : frame_scripts()) {
    const Collected lines = stream(chunks(script), /*max_held=*/24);
    const Collected batched = stream(chunks(script), /*max_held=*/24, /*batched=*/true);
    std::string want;
    for (const auto& p : lines.pieces) want += p;
    std::string got;
    for (const auto& p : batched.pieces) got += p;
    EXPECT_EQ(got, want) << script.front();
    EXPECT_FALSE(batched.failed);
    // Everything was queued before the body was read: the first line goes alone, the lines
    // ready after it share a piece, which is known to be the last.
    EXPECT_LT(batched.pieces.size(), lines.pieces.size()) << script.front();
    EXPECT_EQ(batched.done_at, batched.pieces.size() - 1) << script.front();
  }

  std::vector<StreamItem> items = chunks({"data: {}\n\n", "data: {\"partial\":"});
  items.emplace_back(StreamError{"connection reset"});
  items.emplace_back(std::string("never seen\n"));
  const Collected failed = stream(std::move(items), kMaxHeldLine, /*batched=*/true);
  EXPECT_TRUE(failed.failed);
  EXPECT_EQ(failed.failure, "connection reset");
  const std::vector<std::string> want = {"data: {" + kTail + "\n", "\n"};
  EXPECT_EQ(failed.pieces, want);
  EXPECT_FALSE(failed.done_at);  // a failing stream is never "done"
}

// The end probe says "done" only once the senders are gone and the last batch was given.
TEST_F(StampStreamTest, TheEndProbeWaitsForTheSendersToGo) {
  auto [tx, rx] = make_chunk_channel();
  std::function<bool()> done;
  web::BodyProducer body = stamped_stream_batched(std::move(rx), &done);
  EXPECT_EQ(tx.try_send(StreamItem(std::string("data: 1\n\ndata: 2\n\n"))), runtime::TrySend::sent);
  EXPECT_EQ(rt.block_on(body()), "data: 1\n");  // the first line, alone
  EXPECT_FALSE(done());
  EXPECT_EQ(rt.block_on(body()), "\ndata: 2\n\n");
  EXPECT_FALSE(done());  // the sender may still send
  EXPECT_EQ(tx.try_send(StreamItem(std::string("data: 3"))), runtime::TrySend::sent);
  tx.close();
  EXPECT_EQ(rt.block_on(body()), "data: 3");  // the unterminated last line, with the end known
  EXPECT_TRUE(done());
  EXPECT_EQ(rt.block_on(body()), std::nullopt);
  // The probe keeps nothing alive: once the body is gone, it says no more.
  body = nullptr;
  EXPECT_FALSE(done());
}

TEST_F(StampStreamTest, AStreamItsTaskStampedGivesTheSameBytes) {
  // The task stamps frame by frame (SseStamper::feed, an item per frame, what is held at the
  // end); the body passes the items. The client gets what the body's own stamping gives.
  for (const auto& script : frame_scripts()) {
    SCOPED_TRACE(script.front());
    openai_contract::SseStamper stamper(fixed_stamp(), /*max_held_line=*/24);
    std::vector<StreamItem> items;
    for (const std::string& frame : script) {
      std::string seen;
      std::string out = stamper.feed(frame, [&](std::string_view bytes) { seen += bytes; });
      EXPECT_EQ(seen, frame);  // every byte reached the accounting, in order
      if (!out.empty()) items.emplace_back(std::move(out));
    }
    if (stamper.pending() != 0) items.emplace_back(stamper.take_all());
    auto [tx, rx] = make_chunk_channel();
    for (auto& item : items) EXPECT_EQ(tx.try_send(std::move(item)), runtime::TrySend::sent);
    tx.close();
    std::function<bool()> done;
    web::BodyProducer task_body = stamped_stream_batched(std::move(rx), &done);
    const Collected by_task = rt.block_on(drain(std::move(task_body), done));
    const Collected by_body = stream(chunks(script), /*max_held=*/24, /*batched=*/true);
    EXPECT_FALSE(by_task.failed);
    std::string want;
    for (const auto& p : by_body.pieces) want += p;
    std::string got;
    for (const auto& p : by_task.pieces) got += p;
    EXPECT_EQ(got, want);
    ASSERT_FALSE(by_task.pieces.empty());
    EXPECT_EQ(by_task.pieces.front(), by_body.pieces.front());  // the first line goes alone
    EXPECT_EQ(by_task.done_at, by_task.pieces.size() - 1);
  }

  // A failure: the line not ended yet is dropped, the body fails after what came before.
  openai_contract::SseStamper stamper(fixed_stamp());
  auto [tx, rx] = make_chunk_channel();
  for (const char* frame : {"data: {}\n\n", "data: {\"partial\":"}) {
    std::string out = stamper.feed(frame, [](std::string_view) {});
    if (!out.empty()) {
      EXPECT_EQ(tx.try_send(StreamItem(std::move(out))), runtime::TrySend::sent);
    }
  }
  EXPECT_EQ(tx.try_send(StreamItem(StreamError{"connection reset"})), runtime::TrySend::sent);
  tx.close();
  std::function<bool()> done;
  web::BodyProducer failing = stamped_stream_batched(std::move(rx), &done);
  const Collected failed = rt.block_on(drain(std::move(failing), done));
  EXPECT_TRUE(failed.failed);
  EXPECT_FALSE(failed.done_at);
  EXPECT_FALSE(done());  // a failed body is no clean end, also after the failure was raised
  EXPECT_EQ(failed.failure, "connection reset");
  const std::vector<std::string> want = {"data: {" + kTail + "\n", "\n"};
  EXPECT_EQ(failed.pieces, want);
}

TEST_F(StampStreamTest, ChannelHoldsOneMebibyteInAtMostSixtyFourItems) {
  struct Case {
    std::size_t item_bytes;
    std::size_t fit;
  };
  const Case cases[] = {
      {2, 64},                   // small items count as 16 KiB each
      {16 * 1024, 64},
      {256 * 1024, 4},           // what one upstream read may give
      {300 * 1024, 3},
      {2 * 1024 * 1024, 1},      // heavier than the bound: alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item_bytes);
    auto [tx, rx] = make_chunk_channel();
    for (std::size_t i = 0; i < c.fit; ++i)
      ASSERT_EQ(tx.try_send(StreamItem(std::string(c.item_bytes, 'x'))), runtime::TrySend::sent) << i;
    StreamItem extra(std::string(c.item_bytes, 'y'));
    EXPECT_EQ(tx.try_send(std::move(extra)), runtime::TrySend::full);
    EXPECT_EQ(chunk_weight(StreamItem(StreamError{"x"})), kChunkItemFloor);
  }
}

// Over a real server: a reader task feeds the channel in small steps; the client receives the
// stamped stream through chunked transfer coding.
boost::asio::awaitable<void> serve_quietly(int fd, web::Handler h) { co_await web::serve(fd, std::move(h)); }

boost::asio::awaitable<void> reader(ChunkSender tx, std::vector<StreamItem> items) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (auto& item : items) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (!co_await tx.send(std::move(item))) co_return;
  }
}

boost::asio::awaitable<web::Response> chat(std::shared_ptr<std::vector<StreamItem>> script, web::Request) {
  auto [tx, rx] = make_chunk_channel();
  boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  runtime::spawn(ex, reader(std::move(tx), *script));
  web::Response res =
      web::Response::streaming(200, "text/event-stream", stamp_sse_stream(std::move(rx), fixed_stamp()));
  res.headers.set("cache-control", "no-cache");
  co_return res;
}

TEST_F(StampStreamTest, OverTheWire) {
  auto ok = std::make_shared<std::vector<StreamItem>>(
      chunks({"data: {\"choices\":[{\"delta\":{\"content\":\"he", "llo\"}}]}\n\nda", "ta: [DONE]\n\n"}));
  std::vector<StreamItem> broken_items = chunks({"data: {}\n\n"});
  broken_items.emplace_back(StreamError{"upstream read failed"});
  auto broken = std::make_shared<std::vector<StreamItem>>(std::move(broken_items));

  web::Router r;
  r.post("/ok", [ok](web::Request req) { return chat(ok, std::move(req)); });
  r.post("/broken", [broken](web::Request req) { return chat(broken, std::move(req)); });
  auto listener = web::bind_and_hold("127.0.0.1", {0});
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port();
  runtime::TaskHandle task = runtime::spawn(rt.executor(), serve_quietly(listener->release(), r.into_handler()));

  {
    lumivane::testing::RawConnection c("127.0.0.1", port);
    ASSERT_TRUE(c.send(lumivane::testing::raw_request("POST", "/ok", {{"Host", "127.0.0.1"}}, "{}")));
    auto res = c.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->chunked);
    EXPECT_EQ(res->header("content-type"), "text/event-stream");
    EXPECT_EQ(res->header("cache-control"), "no-cache");
    EXPECT_EQ(res->body, "data: {\"choices\":[{\"delta\":{\"content\":\"hello\"}}]," + kTail + "\n\ndata: [DONE]\n\n");
  }
  {
    // The failed body cuts the response off: no regular end of the chunked body.
    lumivane::testing::RawConnection c("127.0.0.1", port);
    ASSERT_TRUE(c.send(lumivane::testing::raw_request("POST", "/broken", {{"Host", "127.0.0.1"}}, "{}")));
    EXPECT_FALSE(c.read_response(false, std::chrono::seconds(5)));
  }

  task.abort();
  rt.block_on(task.join());
}

}  // namespace
}  // namespace lumivane::gateway::openai_contract
