// The provider client builders and their Authorization rules.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "adapters/custom/custom.hpp"
#include "adapters/lmstudio/lmstudio.hpp"
#include "adapters/ollama/ollama.hpp"
#include "adapters/ollama/residency.hpp"
#include "config/settings.hpp"
#include "harness/fake_peer.hpp"
#include "providers/discovery.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::providers {
namespace {

using namespace std::chrono_literals;
using lumivane::testing::FakePeer;
using OptText = std::optional<std::string>;

// The one Authorization value of a header map, or none when the map is empty.
OptText authorization(const http::Headers& h) {
  // A second header would go unnoticed by the lookup below, so the count is checked as well.
  EXPECT_LE(h.size(), 1u);
  auto v = h.get("Authorization");
  return v ? OptText(std::string(*v)) : std::nullopt;
}

// Trimming comes before the check for unusable bytes, so "  tok\n" is accepted while "a\nb" gives
// no header at all. A tab inside the token is allowed; other control characters and 0x7f are not.
TEST(ProviderHeaders, OllamaTokenIsTrimmedAndDroppedWhenUnusable) {
  // The literal "a\x01" is split from "b" because a hex escape takes in as many hex digits as
  // follow, and "b" is one of them.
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

// Unlike the Ollama rule, nothing is trimmed here. An empty token still gives the header "Bearer
// ", and a line break at the end, which trimming would have removed, makes the token unusable.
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
    // The settings are new for every case, so the token is the one field that differs from the
    // defaults.
    config::Settings settings;
    settings.lmstudio_token = c.token;
    EXPECT_EQ(authorization(adapters::lmstudio::auth_headers(settings)), c.value);
  }
}

TEST(ProviderClients, EachBuilderHasItsLimitsAndDefaultHeaders) {
  using ms = std::chrono::milliseconds;
  // No LM Studio token is set in default settings, which is why lmstudio::client is expected to
  // carry no Authorization header.
  const config::Settings settings;
  // An empty limit means that the builder sets none. The load clients limit only the connecting,
  // so a long model load is not cut off by the client, while others limit only the total time.
  const struct {
    std::string name;
    http::Client client;
    std::optional<ms> connect, total;
    OptText authorization;
  } cases[] = {
      {"ollama::client", adapters::ollama::client(" t "), 2000ms, 8000ms, "Bearer t"},
      {"ollama::client for /api/version", adapters::ollama::client(std::nullopt), 2000ms, 8000ms, std::nullopt},
      {"ollama::load_client", adapters::ollama::load_client("t"), 5000ms, std::nullopt, "Bearer t"},
      {"ollama::load_client without token", adapters::ollama::load_client(std::nullopt), 5000ms, std::nullopt,
       std::nullopt},
      {"ollama::residency::http", adapters::ollama::residency::http("t"), std::nullopt, 5000ms, "Bearer t"},
      {"lmstudio::client", adapters::lmstudio::client(settings), 2000ms, 8000ms, std::nullopt},
      {"lmstudio::load_client", adapters::lmstudio::load_client(), 5000ms, std::nullopt, std::nullopt},
      {"lmstudio::server_check_client", adapters::lmstudio::server_check_client(" t "), std::nullopt, 5000ms,
       "Bearer t"},
      {"custom::fetch_client", adapters::custom::fetch_client(), 2000ms, 10000ms, std::nullopt},
      {"custom::detection_client", adapters::custom::detection_client(" t "), 2000ms, 8000ms, "Bearer t"},
      {"discovery::discovery_client", discovery::discovery_client(), std::nullopt, 1500ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as optionals, so a limit that is missing and a limit of some length are told apart.
    EXPECT_EQ(c.client.options().connect_timeout, c.connect);
    EXPECT_EQ(c.client.options().total_timeout, c.total);
    EXPECT_EQ(authorization(c.client.options().default_headers), c.authorization);
  }
}

// The real limits, which the adapters use unless a test hands them shorter ones.
TEST(ProviderClients, TheRealLimits) {
  using adapters::ClientLimits;
  using ms = std::chrono::milliseconds;
  // The pairs are written as connect limit, then total limit. These rows check the constants
  // themselves, while the test above checks what the builders make of them.
  const struct {
    std::string name;
    ClientLimits limits, expected;
  } cases[] = {
      {"ollama inventory", adapters::ollama::kLimits.inventory, {2000ms, 8000ms}},
      {"ollama model calls", adapters::ollama::kLimits.model_calls, {5000ms, std::nullopt}},
      {"ollama residency check", adapters::ollama::kLimits.residency_check, {std::nullopt, 5000ms}},
      {"ollama capabilities", adapters::ollama::kLimits.capabilities, {std::nullopt, 8000ms}},
      {"lmstudio calls", adapters::lmstudio::kLimits.calls, {2000ms, 8000ms}},
      {"lmstudio load", adapters::lmstudio::kLimits.load, {5000ms, std::nullopt}},
      {"lmstudio server check", adapters::lmstudio::kLimits.server_check, {std::nullopt, 5000ms}},
      {"lmstudio capabilities", adapters::lmstudio::kLimits.capabilities, {std::nullopt, 8000ms}},
      {"custom fetch", adapters::custom::kLimits.fetch, {2000ms, 10000ms}},
      {"custom ollama-type requests", adapters::custom::kLimits.ollama.inventory, {2000ms, 8000ms}},
      {"custom lmstudio check", adapters::custom::kLimits.lmstudio.server_check, {std::nullopt, 5000ms}},
      {"discovery", discovery::kDiscoveryLimits, {std::nullopt, 1500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.limits.connect, c.expected.connect);
    EXPECT_EQ(c.limits.total, c.expected.total);
  }
  // With a gap of 250 ms, twelve polls' worth of gaps fit into the wait of 3000 ms.
  EXPECT_EQ(adapters::ollama::kLimits.unload_wait, ms(3000));
  EXPECT_EQ(adapters::ollama::kLimits.unload_poll_gap, ms(250));
  EXPECT_EQ(adapters::custom::kLimits.auto_probe, ms(5000));
}

// Client and URL are taken by value so that the coroutine's frame owns them until the send is
// done. The response is dropped; the test looks at what the peer recorded.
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
  // The outer blank and line break are trimmed and the inner tab stays. The "ö" must arrive as the
  // two bytes C3 B6, not as a single Latin-1 byte.
  rt.block_on(get_with(adapters::ollama::client(" t\u00F6k\tx\n"), peer.url() + "/a"));
  // The request is still sent when the token is unusable, just without the header.
  rt.block_on(get_with(adapters::ollama::client("line\nbreak"), peer.url() + "/b"));
  EXPECT_EQ(peer.last("/a")->header("Authorization"), "Bearer t\xC3\xB6k\tx");
  EXPECT_FALSE(peer.last("/b")->has_header("Authorization"));
}

}  // namespace
}  // namespace lumivane::providers
