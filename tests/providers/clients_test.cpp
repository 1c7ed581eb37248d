// The provider client builders and their Authorization rules.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "adapters/lmstudio/lmstudio.hpp"
#include "adapters/ollama/ollama.hpp"
#include "adapters/ollama/residency.hpp"
#include "config/settings.hpp"
#include "harness/fake_peer.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::providers {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::FakePeer;
using OptText = std::optional<std::string>;

// The one Authorization value of a header map, or none when the map is empty.
OptText authorization(const http::Headers& h) {
  EXPECT_LE(h.size(), 1u);
  auto v = h.get("Authorization");
  return v ? OptText(std::string(*v)) : std::nullopt;
}

TEST(ProviderHeaders, OllamaTokenIsTrimmedAndDroppedWhenUnusable) {
  const struct {
    OptText token;
    OptText value;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\r\n ", std::nullopt},
      {"\u3000", std::nullopt},  // Unicode white space only
      {"tok", "Bearer tok"},
      {"  tok\n", "Bearer tok"},
      {"\u00A0tok\u2003", "Bearer tok"},
      {"a\tb", "Bearer a\tb"},
      {"a\nb", std::nullopt},
      {"a\x01"
       "b",
       std::nullopt},
      {"a\x7f", std::nullopt},
      {"t\u00F6k\u00A0x", "Bearer t\u00F6k\u00A0x"},  // bytes from 0x80 up stay
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("<none>"));
    EXPECT_EQ(authorization(adapters::ollama::bearer_headers(c.token)), c.value);
  }
}

TEST(ProviderHeaders, LmStudioTokenIsUsedExactlyAsStored) {
  const struct {
    OptText token;
    OptText value;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", "Bearer "},
      {" tok", "Bearer  tok"},
      {"tok ", "Bearer tok "},
      {"a\tb", "Bearer a\tb"},
      {"tok\n", std::nullopt},
      {"a\x1f"
       "b",
       std::nullopt},
      {"\x7f", std::nullopt},
      {"t\u00F6k", "Bearer t\u00F6k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("<none>"));
    config::Settings settings;
    settings.lmstudio_token = c.token;
    EXPECT_EQ(authorization(adapters::lmstudio::auth_headers(settings)), c.value);
  }
}

TEST(ProviderClients, EachBuilderHasItsLimitsAndDefaultHeaders) {
  using ms = std::chrono::milliseconds;
  const config::Settings settings;
  const struct {
    std::string name;
    http::Client client;
    std::optional<ms> connect, total;
    OptText authorization;
  } cases[] = {
      {"adapters::ollama::client", adapters::ollama::client(" t "), 2000ms, 8000ms, "Bearer t"},
      {"adapters::ollama::load_client", adapters::ollama::load_client("t"), 5000ms, std::nullopt, "Bearer t"},
      {"adapters::ollama::load_client without token", adapters::ollama::load_client(std::nullopt), 5000ms, std::nullopt,
       std::nullopt},
      {"adapters::ollama::residency::http", adapters::ollama::residency::http("t"), std::nullopt, 5000ms, "Bearer t"},
      {"adapters::lmstudio::client", adapters::lmstudio::client(settings), 2000ms, 8000ms, std::nullopt},
      {"adapters::lmstudio::load_client", adapters::lmstudio::load_client(), 5000ms, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.client.options().connect_timeout, c.connect);
    EXPECT_EQ(c.client.options().total_timeout, c.total);
    EXPECT_EQ(authorization(c.client.options().default_headers), c.authorization);
  }
}

boost::asio::awaitable<void> get_with(http::Client client, std::string url) {
  http::Request request;
  request.url = std::move(url);
  co_await client.send(std::move(request));
}

TEST(ProviderClients, TokenGoesOutAsItsUtf8Bytes) {
  FakePeer peer;
  peer.on("GET", "/a").json(200, "{}");
  peer.on("GET", "/b").json(200, "{}");
  runtime::Runtime rt;
  rt.start();
  rt.block_on(get_with(adapters::ollama::client(" t\u00F6k\tx\n"), peer.url() + "/a"));
  rt.block_on(get_with(adapters::ollama::client("line\nbreak"), peer.url() + "/b"));
  EXPECT_EQ(peer.last("/a")->header("Authorization"), "Bearer t\xC3\xB6k\tx");
  EXPECT_FALSE(peer.last("/b")->has_header("Authorization"));
}

}  // namespace
}  // namespace lumivane::providers
