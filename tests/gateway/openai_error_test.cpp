// The OpenAI error object built from failure answers, and the /v1 middleware that rewrites
// every non-2xx answer into it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "gateway/openai_contract.hpp"
#include "harness/raw_http.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "web/serve.hpp"

namespace lumivane::gateway::openai_contract {
namespace {

// `message_json` goes in as it is, so it must already be a complete JSON string with its quotes
// and escapes, such as "Not Found" in quotes. The keys stand in alphabetical order because the
// tests compare the whole body as text.
std::string obj(int code, const std::string& message_json, const std::string& type) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + message_json + R"(,"param":null,"type":")" +
         type + R"("}})";
}

// The prefix holds the opening quote and the suffix the closing one. A caller puts the provider's
// original status, "): " and the message between them, as in prefix + "401): bad key" + suffix,
// and gets one JSON string for obj().
const std::string kAuthPrefix = "\"Upstream provider rejected Lumivane's credentials (HTTP ";
const std::string kAuthSuffix = ". Check the provider's API key in Lumivane > Providers.\"";

// The wanted status is a field of its own because a rejected credential changes it: 401 and 403
// leave as 502.
struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  int want_status;
  std::string want_body;
};

// The rows fix the order in which a message is looked for: a string in error.message, `error`
// itself as a string, then `detail`, `message` and `title`, and last the whole trimmed body. A
// value that is not a string is passed over. An empty result gives way to the reason phrase of the
// status.
TEST(OpenAiError, BuildsTheErrorObjectFromStatusAndBody) {
  // Two rows are easily misread. With {"error":"","detail":"ignored"} the empty string already
  // ends the search, so the answer is "Bad Request" and not the detail. With {"error":{"code":7}}
  // nothing usable is found, so the body's own text becomes the message, quotes escaped. Status
  // 599 has no reason phrase and falls back to "error".
  const std::vector<ErrorCase> cases = {
      {"handler text", 400, "Missing model field", 400,
       R"({"error":{"code":400,"message":"Missing model field","param":null,"type":"invalid_request_error"}})"},
      {"routing disabled", 502, "Ollama is disabled", 502, obj(502, R"("Ollama is disabled")", "upstream_error")},
      {"unknown provider", 400, "Unknown provider: custom:zz", 400,
       obj(400, R"("Unknown provider: custom:zz")", "invalid_request_error")},
      {"401 nested message", 401, R"({"error":{"message":"Incorrect API key","type":"invalid_api_key"}})", 502,
       obj(502, kAuthPrefix + "401): Incorrect API key" + kAuthSuffix, "upstream_auth_error")},
      {"403 empty body", 403, "", 502, obj(502, kAuthPrefix + "403): Forbidden" + kAuthSuffix, "upstream_auth_error")},
      {"404 empty", 404, "", 404, obj(404, R"("Not Found")", "not_found_error")},
      {"404 white space only", 404, " \r\n\t ", 404, obj(404, R"("Not Found")", "not_found_error")},
      {"error object without message, detail", 400, R"({"error":{"code":7},"detail":"bad field"})", 400,
       obj(400, R"("bad field")", "invalid_request_error")},
      {"error object without message, nothing else", 400, "  {\"error\":{\"code\":7}}\n", 400,
       obj(400, R"("{\"error\":{\"code\":7}}")", "invalid_request_error")},
      {"error message not a string", 400, R"({"error":{"message":5},"message":"outer"})", 400,
       obj(400, R"("outer")", "invalid_request_error")},
      {"empty error string beats detail", 400, R"({"error":"","detail":"ignored"})", 400,
       obj(400, R"("Bad Request")", "invalid_request_error")},
      {"error string", 500, R"({"error":"model crashed","detail":"no"})", 500,
       obj(500, R"("model crashed")", "api_error")},
      {"detail before message", 422, R"({"message":"m","detail":"d"})", 422,
       obj(422, R"("d")", "invalid_request_error")},
      {"message", 500, R"({"message":"m","title":"t"})", 500, obj(500, R"("m")", "api_error")},
      {"title", 500, R"({"title":"t","detail":1})", 500, obj(500, R"("t")", "api_error")},
      {"array", 400, " [1, 2] ", 400, obj(400, R"("[1, 2]")", "invalid_request_error")},
      {"number", 400, "42", 400, obj(400, R"("42")", "invalid_request_error")},
      {"quoted string", 400, R"("oops")", 400, obj(400, R"("\"oops\"")", "invalid_request_error")},
      {"html page", 502, "\n<html><body>Bad gateway</body></html>\n", 502,
       obj(502, R"("<html><body>Bad gateway</body></html>")", "upstream_error")},
      {"control characters escaped", 500, "line one\nline two", 500, obj(500, R"("line one\nline two")", "api_error")},
      {"invalid UTF-8 replaced", 500, "bad \xFF byte", 500, obj(500, "\"bad \xEF\xBF\xBD byte\"", "api_error")},
      {"unicode white space trimmed", 500, "\xC2\xA0 busy \xE3\x80\x80", 500, obj(500, R"("busy")", "api_error")},
      {"no reason phrase", 599, "", 599, obj(599, R"("error")", "api_error")},
      {"terminated task", 500, "inference task terminated unexpectedly", 500,
       obj(500, R"("inference task terminated unexpectedly")", "api_error")},
  };
  // The checks do not stop at a failing row, so one run names each row that is wrong. The status
  // is compared twice, as the field and as the `code` inside the body, since the two must agree.
  for (const auto& c : cases) {
    OpenAiError e = openai_error(c.status, c.body);
    EXPECT_EQ(e.status, c.want_status) << c.name;
    EXPECT_EQ(e.body, c.want_body) << c.name;
  }
}

// 401 and 403 are left out because they do not keep their status. The rows from 405 on show that
// "api_error" is the fallback, for client errors such as 409 and for a redirect as well as for
// 500.
TEST(OpenAiError, TypesEveryStatusThatStays) {
  const std::vector<std::pair<int, std::string>> cases = {
      {400, "invalid_request_error"},
      {422, "invalid_request_error"},
      {404, "not_found_error"},
      {410, "not_found_error"},
      {429, "rate_limit_error"},
      {501, "not_implemented"},
      {502, "upstream_error"},
      {503, "upstream_error"},
      {504, "upstream_error"},
      {405, "api_error"},
      {409, "api_error"},
      {413, "api_error"},
      {415, "api_error"},
      {500, "api_error"},
      {302, "api_error"},
  };
  for (const auto& [status, type] : cases) {
    // "x" is not JSON and becomes the message unchanged, so only the status can influence the
    // type.
    OpenAiError e = openai_error(status, "x");
    EXPECT_EQ(e.status, status);
    EXPECT_EQ(e.body, obj(status, R"("x")", type)) << status;
  }
}

// A reader that called itself once per level would need 100000 stack frames here and could bring
// the process down instead of failing a check.
TEST(OpenAiError, DeeplyNestedBodyIsHandledWithoutRecursion) {
  // This body is valid JSON, but `error` is an array and so offers no message. The search ends at
  // the body's own text, which must come out complete.
  const std::string nested = "{\"error\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  OpenAiError e = openai_error(400, nested);
  EXPECT_EQ(
      e.body,
      obj(400, "\"" + std::string("{\\\"error\\\":") + std::string(100000, '[') + std::string(100000, ']') + "}\"",
          "invalid_request_error"));
  // Without the closing brackets the text is no JSON at all, and it takes the same way out: the
  // body itself is the message.
  OpenAiError unclosed = openai_error(400, std::string(100000, '['));
  EXPECT_EQ(unclosed.body, obj(400, "\"" + std::string(100000, '[') + "\"", "invalid_request_error"));
}

// Replacement happens before the message is written as JSON, so the error object is valid UTF-8
// whatever bytes the provider sent.
TEST(OpenAiError, LossyDecodingReplacesEachMaximalInvalidSequence) {
  const std::string r = "\xEF\xBF\xBD";
  // F0 9F 98 is a correct beginning of a longer sequence and becomes one replacement. After E0 the
  // next byte must be at least A0, so 80 cannot belong to it and both bytes are replaced singly;
  // after ED it may be at most 9F, so ED A0 80 gives three. The literal "a\xFF" is split before
  // "b" because a hex escape would otherwise take the b as another digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xF0\x9F\x98", r},          // cut-off four-byte sequence: one replacement
      {"\xE0\x80", r + r},          // overlong lead: each byte on its own
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xC3", r},
      {"x\xF0\x9F\x98\x80y", "x\xF0\x9F\x98\x80y"},
  };
  // The failure body's bytes become the message: each maximal invalid sequence one U+FFFD.
  for (const auto& [in, want] : cases) EXPECT_EQ(openai_error(500, in).body, obj(500, "\"" + want + "\"", "api_error"));
}

// ---- normalize ----

boost::asio::awaitable<web::Response> answer_with(std::shared_ptr<web::Response> res, web::Request) { co_return *res; }

// The pointers are taken by value and so live in the coroutine's frame, even if the producer that
// started it is gone before it finishes.
boost::asio::awaitable<std::optional<std::string>> next_of(std::shared_ptr<std::vector<std::string>> pieces,
                                                           std::shared_ptr<int> calls, bool fail_at_end) {
  // Counted before the end is checked, so the call that reports the end counts too: three pieces
  // read to the end make four calls.
  const std::size_t i = static_cast<std::size_t>((*calls)++);
  if (i < pieces->size()) co_return (*pieces)[i];
  // The failure comes only after the pieces have been handed out, so the reader already holds part
  // of a body when it happens.
  if (fail_at_end) throw std::runtime_error("upstream read failed");
  co_return std::nullopt;
}

// A streamed body of `pieces`; `calls` counts how often it was asked for a piece.
web::BodyProducer producer_of(std::vector<std::string> pieces, std::shared_ptr<int> calls, bool fail_at_end = false) {
  // The pieces are shared, so copies of the producer continue in one list and the list lasts as
  // long as one of them. The lambda is no coroutine itself: it passes copies on to next_of, and
  // nothing refers back to its captures once it has returned.
  auto p = std::make_shared<std::vector<std::string>>(std::move(pieces));
  return [p, calls, fail_at_end]() { return next_of(p, calls, fail_at_end); };
}

// Each test gets its own runtime, started before and stopped after it, because run() has to drive
// coroutines to their end.
class NormalizeTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  void TearDown() override { rt.stop(); }

  // Puts a handler that answers with `inner` behind the middleware, sends one request through and
  // returns what a client would get. The request is the same for all tests, so differences in the
  // result come from the answer alone.
  web::Response run(web::Response inner) {
    auto shared = std::make_shared<web::Response>(std::move(inner));
    web::Handler h = [shared](web::Request req) { return answer_with(shared, std::move(req)); };
    web::Handler wrapped = normalize_layer()(std::move(h));
    return rt.block_on(wrapped(web::Request::make("POST", "/v1/chat/completions")));
  }

  runtime::Runtime rt;
};

TEST_F(NormalizeTest, RewritesAPlainTextFailure) {
  web::Response inner = web::Response::text(400, "Missing model field");
  // 19 is the length of the plain text. The JSON body is longer, so keeping this header would cut
  // the answer short for a client; it has to be dropped.
  inner.headers.set("Content-Length", "19");
  inner.headers.set("x-request-id", "r1");
  web::Response res = run(std::move(inner));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
  // Exactly one value: the JSON type replaces the text type and is not added beside it.
  EXPECT_EQ(res.headers.get_all("content-type").size(), 1u);
  EXPECT_FALSE(res.headers.contains("content-length"));
  EXPECT_EQ(res.headers.get("x-request-id"), "r1");
  EXPECT_EQ(res.body,
            R"({"error":{"code":400,"message":"Missing model field","param":null,"type":"invalid_request_error"}})");
}

// An upstream redirect is no success either: it leaves as the error object with its own status,
// typed "api_error", keeping the headers it came with.
TEST_F(NormalizeTest, RedirectsBecomeTheErrorObject) {
  struct Case {
    int status;
    std::string body;
    std::string message_json;
  };
  // Empty or blank bodies take the reason phrase, so 303 with a single space reads "See Other".
  // Otherwise the message is found as for other failures: trimmed HTML text for 302, the nested
  // error message for 307.
  const Case cases[] = {
      {301, "", R"("Moved Permanently")"},
      {302, "<html><body>Found elsewhere</body></html>\n", R"("<html><body>Found elsewhere</body></html>")"},
      {303, " ", R"("See Other")"},
      {304, "", R"("Not Modified")"},
      {307, R"({"error":{"message":"use /v2"}})", R"("use /v2")"},
      {308, "", R"("Permanent Redirect")"},
  };
  for (const auto& c : cases) {
    web::Response inner = web::Response::text(c.status, c.body);
    inner.headers.set("Location", "https://elsewhere.example/v1/chat/completions");
    web::Response res = run(std::move(inner));
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("content-type"), "application/json") << c.status;
    EXPECT_EQ(res.headers.get("location"), "https://elsewhere.example/v1/chat/completions") << c.status;
    EXPECT_EQ(res.body, obj(c.status, c.message_json, "api_error")) << c.status;
  }

  // A failure whose body is shared with others is read like any other.
  web::Response shared = run(web::Response::json(302, std::make_shared<const std::string>(R"({"detail":"moved"})")));
  EXPECT_EQ(shared.body, obj(302, R"("moved")", "api_error"));
  // The rewritten text is held in `body`. A shared body left in place would give the answer two
  // different contents.
  EXPECT_FALSE(shared.shared_body);
}

// The status line and the `code` both change to 502, while the provider's 401 survives only in the
// message text.
TEST_F(NormalizeTest, RejectedCredentialBecomes502) {
  web::Response res = run(web::Response::json(401, R"({"error":{"message":"bad key"}})"));
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, obj(502, kAuthPrefix + "401): bad key" + kAuthSuffix, "upstream_auth_error"));
}

// The status alone decides. A 200 is passed on with body and headers as they were, even though its
// body has the shape of an error object.
TEST_F(NormalizeTest, SuccessPassesUntouchedEvenWhenItLooksLikeAnError) {
  const std::string body = R"({"error":{"message":"not really"}})";
  web::Response inner = web::Response::json(200, body);
  inner.headers.set("x-extra", "1");
  web::Response res = run(std::move(inner));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, body);
  EXPECT_EQ(res.headers, (web::Headers{{"Content-Type", "application/json"}, {"x-extra", "1"}}));

  auto calls = std::make_shared<int>(0);
  web::Response streamed = run(web::Response::streaming(200, "text/event-stream", producer_of({"data: x\n"}, calls)));
  EXPECT_EQ(streamed.status, 200);
  EXPECT_TRUE(streamed.stream);
  // A stream must not be touched before the client reads it. Asking for even one piece here would
  // delay or swallow the start of a successful answer.
  EXPECT_EQ(*calls, 0);  // not read, not buffered
}

TEST_F(NormalizeTest, StreamedFailureIsCollectedAndKeepsItsOtherHeaders) {
  auto calls = std::make_shared<int>(0);
  // The pieces break in the middle of the JSON, once even inside the message. None of them can be
  // parsed alone, so they have to be joined first, giving {"error":{"message":"bad request"}}.
  web::Response inner = web::Response::streaming(
      400, "text/event-stream", producer_of({"{\"error\":", "{\"message\":\"bad ", "request\"}}"}, calls));
  inner.headers.set("cache-control", "no-cache");
  inner.headers.set("content-length", "40");
  // The length is stored here as well as in the header, and both must go: after the rewrite the
  // answer has a fixed body of another size.
  inner.extras().stream_length = 40;
  web::Response res = run(std::move(inner));
  EXPECT_EQ(res.status, 400);
  EXPECT_FALSE(res.stream);
  EXPECT_FALSE(res.stream_length());
  EXPECT_EQ(res.headers.get("cache-control"), "no-cache");
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
  EXPECT_FALSE(res.headers.contains("content-length"));
  EXPECT_EQ(res.body, obj(400, R"("bad request")", "invalid_request_error"));
  // Three pieces and the call that reports the end.
  EXPECT_EQ(*calls, 4);  // read to its end
}

TEST_F(NormalizeTest, OverLongOrBrokenFailureBodiesCountAsEmpty) {
  // A fixed body one byte over the limit; one exactly at it is still read.
  web::Response over = run(web::Response::text(404, std::string(kErrorBodyLimit + 1, 'x')));
  EXPECT_EQ(over.body, obj(404, R"("Not Found")", "not_found_error"));
  web::Response at = run(web::Response::text(404, std::string(kErrorBodyLimit, 'x')));
  EXPECT_EQ(at.body, obj(404, "\"" + std::string(kErrorBodyLimit, 'x') + "\"", "not_found_error"));

  // An endless-looking stream stops being read once it passes the limit.
  auto calls = std::make_shared<int>(0);
  // The stream offers 1000 pieces of 1 KiB each, far more than may be collected.
  std::vector<std::string> pieces(1000, std::string(1024, 'y'));
  web::Response streamed = run(web::Response::streaming(502, "text/plain", producer_of(pieces, calls)));
  EXPECT_EQ(streamed.body, obj(502, R"("Bad Gateway")", "upstream_error"));
  // After 256 pieces 262144 bytes are held and reading goes on; the 257th passes the limit and
  // ends it. The other 743 pieces are never asked for.
  EXPECT_EQ(*calls, 257);

  // A stream that fails while it is read.
  auto calls2 = std::make_shared<int>(0);
  web::Response failed =
      run(web::Response::streaming(429, "text/plain", producer_of({"slow down"}, calls2, /*fail_at_end=*/true)));
  // The "slow down" read before the failure is discarded, and the exception does not leave the
  // middleware: the client gets the 429 with its reason phrase.
  EXPECT_EQ(failed.body, obj(429, R"("Too Many Requests")", "rate_limit_error"));
}

// Over a real server: a streaming answer with a failure status leaves as the error object.
boost::asio::awaitable<void> serve_quietly(int fd, web::Handler h) { co_await web::serve(fd, std::move(h)); }

// The answer is built anew for each request, since a producer that has been read to its end has no
// pieces left.
boost::asio::awaitable<web::Response> streaming_failure(web::Request) {
  auto calls = std::make_shared<int>(0);
  web::Response res = web::Response::streaming(
      400, "text/event-stream", producer_of({"{\"error\":{\"message\":\"context ", "length exceeded\"}}"}, calls));
  res.headers.set("cache-control", "no-cache");
  co_return res;
}

boost::asio::awaitable<web::Response> fine(web::Request) { co_return web::Response::text(200, "ok"); }

TEST_F(NormalizeTest, OverTheWire) {
  web::Router r;
  r.post("/v1/chat/completions", streaming_failure).get("/v1/models", fine);
  // The layer is set on the router and not on a single handler, so it also sees answers the router
  // makes itself, such as the 405 below.
  r.route_layer(normalize_layer());
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  auto listener = web::bind_and_hold("127.0.0.1", {0});
  ASSERT_TRUE(listener);
  // Read before release() hands the descriptor over to the server task.
  const std::uint16_t port = listener->port();
  runtime::TaskHandle task = runtime::spawn(rt.executor(), serve_quietly(listener->release(), r.into_handler()));

  // Both requests use this one connection. The second answer can only be read correctly if the
  // first had the right length for its rewritten body.
  lumivane::testing::RawConnection c("127.0.0.1", port);
  ASSERT_TRUE(c.send(lumivane::testing::raw_request("POST", "/v1/chat/completions", {{"Host", "127.0.0.1"}}, "{}")));
  auto res = c.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->header("content-type"), "application/json");
  EXPECT_EQ(res->header("cache-control"), "no-cache");
  EXPECT_EQ(res->body, obj(400, R"("context length exceeded")", "invalid_request_error"));

  // A method the route does not take: the router's 405 is rewritten too.
  ASSERT_TRUE(c.send(lumivane::testing::raw_request("DELETE", "/v1/models", {{"Host", "127.0.0.1"}})));
  auto res405 = c.read_response();
  ASSERT_TRUE(res405);
  EXPECT_EQ(res405->status, 405);
  EXPECT_EQ(res405->body, obj(405, R"("Method Not Allowed")", "api_error"));

  // The server would go on accepting, so it is aborted. Joining waits until it has really ended,
  // and this must happen while the runtime still runs, before TearDown stops it.
  task.abort();
  rt.block_on(task.join());
}

}  // namespace
}  // namespace lumivane::gateway::openai_contract
