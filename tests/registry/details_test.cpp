// The details route's sibling list, and the pieces its outside requests share:
// ids as path segments and bodies read with a bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/fake_peer.hpp"
#include "registry/details.hpp"
#include "registry/details_io.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::registry {
namespace {

using lumivane::testing::FakePeer;
using ::testing::IsEmpty;

// The text is cut at commas, each piece is trimmed and empty pieces are dropped. Trimming covers
// Unicode spaces such as U+3000 and U+00A0. Repeats and an "hf:" prefix stay, and "%20" is kept as
// text because no decoding happens at this stage.
TEST(DetailsQuery, TheSiblingList) {
  const struct {
    std::optional<std::string> siblings;
    std::vector<std::string> list;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" , ,", {}},
      {"a,a, hf:b ,\u3000c\u00a0", {"a", "a", "hf:b", "c"}},
      {" a ,%20,b,", {"a", "%20", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sibling_list(c.siblings), c.list) << c.siblings.value_or("(none)");
}

TEST(DetailsIo, IdsBecomePathSegments) {
  EXPECT_EQ(details_io::encode_path_segment("a-Z_0.~"), "a-Z_0.~");
  // Each byte outside the unreserved set is escaped on its own with upper-case digits, so the two
  // bytes of "é" give two escapes. The slash is escaped as well, which is why a whole id goes
  // through repo_path.
  EXPECT_EQ(details_io::encode_path_segment("a/b?c#d%e f:\xc3\xa9"), "a%2Fb%3Fc%23d%25e%20f%3A%C3%A9");
  const struct {
    const char* id;
    std::optional<std::string> path;
  } cases[] = {
      {"owner/repo", "owner/repo"}, {"tiny", "tiny"},      {"a/b/c", "a/b/c"},     {"a/b?x", "a/b%3Fx"},
      {"a/..", std::nullopt},       {"./b", std::nullopt}, {"a//b", std::nullopt}, {"a/", std::nullopt},
      {"", std::nullopt},           {"/a", std::nullopt},  {"a/...", "a/..."},     {"a/%2e%2e", "a/%252e%252e"},
  };
  // Slashes separate segments and survive; each segment is encoded. An empty, "." or ".." segment
  // voids the whole id, while "..." is an ordinary name. In "%2e%2e" the percent signs are escaped
  // again, so one decoding gives back that text and not "..".
  for (const auto& c : cases) EXPECT_EQ(details_io::repo_path(c.id), c.path) << c.id;
}

TEST(DetailsIo, BodiesAreReadUpToTheirBound) {
  FakePeer peer;
  peer.on("GET", "/body").text(200, std::string(100, 'x'));
  peer.on("GET", "/stream").stream({std::string(60, 'a'), std::string(60, 'b')});
  runtime::Runtime rt;
  rt.start();
  const auto read = [&](const std::string& path, std::size_t limit) {
    // The inner lambda captures nothing and takes its inputs by value, so they live in the
    // coroutine's own frame across every co_await.
    return rt.block_on([](std::string url, std::size_t limit) -> boost::asio::awaitable<std::string> {
      http::Request request;
      request.url = std::move(url);
      const http::Client client;
      http::Result<http::StreamResponse> sent = co_await client.stream(std::move(request));
      if (!sent) co_return "send failed";
      http::StreamResponse response = std::move(*sent);
      support::Result<std::string, details_io::ReadFailure> body = co_await details_io::read_bounded(response, limit);
      if (body) co_return "ok " + std::to_string(body->size());
      co_return (body.error().too_long ? "too long: " : "failed: ") + body.error().text;
    }(peer.url() + path, limit));
  };
  // The bound is inclusive: 100 bytes pass a limit of 100 and fail one of 99. For the stream it
  // applies to the running total, since 60 + 60 exceeds 100 though neither chunk does.
  EXPECT_EQ(read("/body", 100), "ok 100");
  EXPECT_EQ(read("/body", 99), "too long: longer than 99 bytes");
  EXPECT_EQ(read("/stream", 120), "ok 120");
  EXPECT_EQ(read("/stream", 100), "too long: longer than 100 bytes");
  rt.stop();
}

}  // namespace
}  // namespace lumivane::registry
