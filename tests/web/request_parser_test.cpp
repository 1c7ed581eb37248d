// The connection's request parser reads every request as Beast's own request parser does:
// the same outcome (or error), method, target, version, fields, body and connection wishes,
// whether the bytes come at once or one at a time. (Beast's container lists a repeated name's
// fields together; ours keeps the order they came in. Fields of one name keep their order in
// both, which is what every lookup reads.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "web/request_parser.hpp"

namespace {

namespace bhttp = boost::beast::http;
using lumivane::web::transport::RequestParser;

struct Read {
  boost::beast::error_code ec;
  bool header_done = false;
  bool done = false;
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool keep_alive = false;
  bool expects_continue = false;
  bool websocket_upgrade = false;
};

// Feeds `bytes` `step` bytes at a time (0: all at once), as the connection does: the head
// first, then the body under `body_limit`.
template <class P>
void feed(P& parser, const std::string& bytes, std::size_t step, std::uint64_t body_limit, Read& out) {
  parser.header_limit(8192);
  parser.body_limit(body_limit);
  std::string held;
  std::size_t next = 0;
  while (!parser.is_done()) {
    if (next < bytes.size()) {
      const std::size_t n = step == 0 ? bytes.size() - next : std::min(step, bytes.size() - next);
      held.append(bytes, next, n);
      next += n;
    } else if (held.empty() || out.ec) {
      break;
    }
    const std::size_t used = parser.put(boost::asio::buffer(held), out.ec);
    held.erase(0, used);
    if (out.ec == bhttp::error::need_more) {
      out.ec = {};
      if (next >= bytes.size()) break;
      continue;
    }
    if (out.ec) break;
    if (used == 0 && next >= bytes.size()) break;
  }
  out.header_done = parser.is_header_done();
  out.done = parser.is_done();
}

Read with_beast(const std::string& bytes, std::size_t step, std::uint64_t body_limit) {
  bhttp::request_parser<bhttp::string_body> parser;
  Read r;
  feed(parser, bytes, step, body_limit, r);
  if (!r.header_done) return r;
  const auto& req = parser.get();
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.version = req.version();
  for (const auto& f : req) r.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = req.body();
  r.keep_alive = req.keep_alive();
  auto expect = req.find(bhttp::field::expect);
  r.expects_continue = req.version() >= 11 && expect != req.end() && boost::beast::iequals(expect->value(), "100-continue");
  r.websocket_upgrade = boost::beast::websocket::is_upgrade(req);
  return r;
}

Read with_ours(const std::string& bytes, std::size_t step, std::uint64_t body_limit) {
  RequestParser parser;
  Read r;
  feed(parser, bytes, step, body_limit, r);
  if (!r.header_done) return r;
  r.method = parser.method();
  r.target = parser.target();
  r.version = parser.version();
  for (const auto& f : parser.fields()) r.fields.push_back(f);
  r.body = parser.body();
  r.keep_alive = parser.keep_alive_asked();
  r.expects_continue = parser.expects_continue();
  // The connection builds Beast's form for a GET that asks for an upgrade only.
  r.websocket_upgrade = parser.upgrade() && parser.verb() == bhttp::verb::get &&
                        boost::beast::websocket::is_upgrade(parser.to_beast_request());
  return r;
}

// The fields grouped by name (case aside), each name's fields in their order.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::pair<std::string, std::string>> grouped(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& x, const auto& y) { return lower(x.first) < lower(y.first); });
  return fields;
}

void expect_alike(const std::string& bytes, std::uint64_t body_limit = 1 << 20) {
  for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    const Read a = with_beast(bytes, step, body_limit);
    const Read b = with_ours(bytes, step, body_limit);
    const std::string where = "step " + std::to_string(step) + ": " + bytes;
    EXPECT_EQ(a.ec, b.ec) << where;
    EXPECT_EQ(a.header_done, b.header_done) << where;
    EXPECT_EQ(a.done, b.done) << where;
    EXPECT_EQ(a.method, b.method) << where;
    EXPECT_EQ(a.target, b.target) << where;
    EXPECT_EQ(a.version, b.version) << where;
    EXPECT_EQ(grouped(a.fields), grouped(b.fields)) << where;
    EXPECT_EQ(a.body, b.body) << where;
    EXPECT_EQ(a.keep_alive, b.keep_alive) << where;
    EXPECT_EQ(a.expects_continue, b.expects_continue) << where;
    EXPECT_EQ(a.websocket_upgrade, b.websocket_upgrade) << where;
  }
}

TEST(RequestParser, ReadsRequestsAsBeastsParserDoes) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET /x?q=1&r=%20 HTTP/1.0\r\n\r\n",
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Accept: text/event-stream\r\nConnection: close\r\nContent-Length: 11\r\n\r\n{\"a\":true}\n",
      // Names as sent, values without the white space around them, repeated fields in order.
      "GET / HTTP/1.1\r\nhOsT:   a  \r\nX-Thing:\t b c \t\r\nx-thing: 2\r\nX-Empty:\r\n\r\n",
      // Folded lines.
      "GET / HTTP/1.1\r\nHost: a\r\nX-Folded: one\r\n two\r\n\tthree\r\n\r\n",
      // Connection wishes: HTTP/1.0 keep-alive, close among tokens, several Connection fields.
      "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: foo, keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: foo, CLOSE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
      // Expect.
      "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\nx",
      "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx",
      "POST / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
      // WebSocket upgrades, and what is not one.
      "GET /api/ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      "GET /api/ws HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, upgrade\r\nUpgrade: WebSocket\r\n\r\n",
      "GET /api/ws HTTP/1.1\r\nHost: a\r\nConnection: x\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n",
      "POST /api/ws HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n",
      "GET /api/ws HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n",
      // Chunked bodies, with extensions and trailers.
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
      // Over the body limit, by length and by chunks.
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'y') + "\r\n0\r\n\r\n",
      // Refused heads.
      "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01" "b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "G@T / HTTP/1.1\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "NOT HTTP\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(9000, 'h') + ": x\r\n\r\n",
      // Cut short.
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",
      "GET / HTTP/1.1\r\nHost: a\r\n",
      "PURGE /cache HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (const std::string& c : cases) expect_alike(c, 64);
  expect_alike(cases[2]);
}

TEST(RequestParser, GeneratedHeadsAreReadAlike) {
  std::mt19937 rng(20261218);
  const std::string names[] = {"Host", "Content-Type", "content-length", "Connection", "X-Api-Key", "Accept",
                               "Expect", "Upgrade", "Authorization", "Origin", "Transfer-Encoding", "x-custom"};
  const std::string values[] = {"",  "a",   " padded ", "close",  "keep-alive", "upgrade", "websocket",
                                "7", "100-continue", "chunked", "Bearer t0k", "http://localhost:5173", "\tx\t"};
  const std::string methods[] = {"GET", "POST", "HEAD", "OPTIONS", "DELETE", "PUT"};
  for (int i = 0; i < 400; ++i) {
    std::string head = methods[rng() % std::size(methods)] + " /p" + std::to_string(i) +
                       (rng() % 2 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
    const int count = static_cast<int>(rng() % 8);
    for (int f = 0; f < count; ++f)
      head += names[rng() % std::size(names)] + ":" + values[rng() % std::size(values)] + "\r\n";
    head += "\r\n";
    if (rng() % 3 == 0) head += "1234567";
    expect_alike(head, 64);
  }
}

}  // namespace
