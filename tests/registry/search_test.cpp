// GET /api/models/search end to end: the catalogue, a fake Hub read page by page, the window,
// the warnings; and the route as the real server mounts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/registry_routes.hpp"
#include "harness/fake_hub.hpp"
#include "harness/fake_peer.hpp"
#include "harness/server_fixture.hpp"
#include "registry/ollama_catalogue.hpp"
#include "registry/search.hpp"
#include "runtime/runtime.hpp"
#include "support/log.hpp"

namespace lumivane::registry {
namespace {

using lumivane::testing::FakeHub;
using lumivane::testing::FakePeer;
using lumivane::testing::Reply;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// ordered_json keeps keys in the order of the text, so comparing this list checks the order of the
// reply's fields as well as their presence.
std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Ids come back in reply order, so an ElementsAre on them checks the ranking and that no extra row
// slipped in.
std::vector<std::string> ids_of(const ordered_json& reply) {
  std::vector<std::string> ids;
  for (const auto& row : reply["results"]) ids.push_back(row["id"]);
  return ids;
}

// Calls the route's coroutine directly on a runtime of its own, with no HTTP server in between.
// gtest builds a new fixture for each test, so the hub's request record starts empty every time.
// Within one test it keeps growing over several get() calls, which is why later query counts are
// cumulative.
class Search : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  void TearDown() override { rt.stop(); }

  // The route's answer to `target`; `status` is set to its status.
  ordered_json get(const std::string& target, int expected_status = 200) {
    // block_on runs the search to its end on the test's thread, so the hub's requests can be read
    // as soon as get() returns.
    web::Response r = rt.block_on(api::registry_routes::search_with(endpoints(), web::Request::make("GET", target)));
    // EXPECT and not ASSERT: gtest's ASSERT macros return void and can't be used in a function
    // that returns a value.
    EXPECT_EQ(r.status, expected_status) << target << ": " << r.body;
    // A refusal's body is plain text, not JSON. It is wrapped as a JSON string instead of parsed,
    // so a caller can compare it with a literal.
    if (r.status != 200) return ordered_json(r.body);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    return ordered_json::parse(r.body);
  }

  // Only the first address is served here. The second lies under .test, a reserved domain that
  // public DNS doesn't resolve.
  Endpoints endpoints() const { return Endpoints{hub.url(), "https://site.test"}; }
  std::vector<std::string> hub_queries() const {
    std::vector<std::string> out;
    for (const auto& r : hub.model_requests()) out.push_back(r.query);
    return out;
  }

  FakeHub hub;
  runtime::Runtime rt;
};

// Ten rows are asked for by default and the catalogue alone fills them, yet one Hub page is still
// read so that it counts in the total. The second page is offered but must stay unread.
TEST_F(Search, NoKeysBrowsesBothSourcesAndReadsOneHubPage) {
  hub.serve_pages({FakeHub::numbered_page(0, 10), FakeHub::numbered_page(10, 10)});
  const ordered_json reply = get("/api/models/search");
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"results", "total", "has_more"}));
  ASSERT_EQ(reply["results"].size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(reply["results"][i]["name"], ollama::OLLAMA_POPULAR_ORDER[i]);
  // 65 catalogue rows plus the 10 of the one page read.
  EXPECT_EQ(reply["total"], 75);
  EXPECT_EQ(reply["has_more"], true);
  EXPECT_THAT(hub_queries(), ElementsAre("sort=downloads&direction=-1&limit=10&full=false"));
}

// A 429 from the Hub must not fail the request: get() still expects status 200, and the trouble is
// told only in the extra warning field, which comes last.
TEST_F(Search, TheHubRateLimitKeepsTheCatalogue) {
  hub.serve_pages({"[]"});
  hub.on_page(0, Reply::json(429, R"({"error":"rate limited"})"));
  support::LogCapture logs;
  ordered_json reply = get("/api/models/search");
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"results", "total", "has_more", "warning"}));
  EXPECT_EQ(reply["warning"], "HuggingFace rate limited. Showing local catalog only \u2014 retry in a minute.");
  EXPECT_EQ(reply["results"].size(), 10u);
  // Just the catalogue's 65 rows; the failed page adds nothing.
  EXPECT_EQ(reply["total"], 65);
  EXPECT_EQ(reply["has_more"], true);
  // The words appear twice because the log line puts its own prefix before an error text that
  // already begins the same way. Unlike the warning, the log keeps the status.
  EXPECT_TRUE(logs.contains(support::LogLevel::Warn,
                            "HuggingFace search failed: HuggingFace search failed: 429 Too Many Requests"));

  // With the Hub as the only source there is nothing to fall back on: the results are an empty
  // array, not null, and has_more is false so that a client stops asking.
  reply = get("/api/models/search?provider=huggingface");
  EXPECT_EQ(reply["warning"], std::string(RATE_LIMITED_WARNING));
  EXPECT_EQ(reply["results"], ordered_json::array());
  EXPECT_EQ(reply["total"], 0);
  EXPECT_EQ(reply["has_more"], false);
}

TEST_F(Search, OtherHubFailuresBecomeTheUnavailableWarning) {
  hub.serve_pages({"[]"});
  support::LogCapture logs;
  // Each case pairs a Hub reply with the exact warning. A short body is appended after the status,
  // an empty one leaves no trailing space, and the 300-character one is left out altogether rather
  // than cut.
  const struct {
    Reply reply;
    std::string warning;
  } cases[] = {
      {Reply::text(503, ""), "HuggingFace search unavailable: HuggingFace search failed: 503 Service Unavailable"},
      {Reply::text(500, "oops"),
       "HuggingFace search unavailable: HuggingFace search failed: 500 Internal Server Error oops"},
      {Reply::text(500, std::string(300, 'x')),
       "HuggingFace search unavailable: HuggingFace search failed: 500 Internal Server Error"},
      // Only the status 429 means a rate limit, not the number anywhere in the text.
      {Reply::text(503, "429"),
       "HuggingFace search unavailable: HuggingFace search failed: 503 Service Unavailable 429"},
      {Reply::text(500, "see /api/models?q=qwen 429"),
       "HuggingFace search unavailable: HuggingFace search failed: 500 Internal Server Error see /api/models?q=qwen "
       "429"},
      // The warning keeps a body's control characters (the reply's JSON escapes them).
      {Reply::text(500, "bad\x1b[31m\tline"),
       "HuggingFace search unavailable: HuggingFace search failed: 500 Internal Server Error bad\x1b[31m\tline"},
  };
  // "tiny" matches one catalogue model, so each round also shows that the local hit survives the
  // Hub's failure.
  for (const auto& c : cases) {
    hub.on_page(0, c.reply);
    const ordered_json reply = get("/api/models/search?q=tiny");
    EXPECT_EQ(reply["warning"], c.warning);
    EXPECT_THAT(ids_of(reply), ElementsAre("ollama:tinyllama"));
  }
  // Only the log line escapes them.
  const std::string logged = "HuggingFace search failed: HuggingFace search failed: 500 Internal Server Error bad";
  // The capture was opened before the loop, so it holds the log lines of all the cases, the one
  // with control characters among them.
  EXPECT_TRUE(logs.contains(support::LogLevel::Warn, logged + "\\u{1b}[31m\\tline"));
  EXPECT_FALSE(logs.contains(support::LogLevel::Warn, logged + "\x1b[31m\tline"));
  // A 200 can fail too: the body is an object where a list of models is expected. Only the start
  // of the warning is compared, which leaves the rest of the decoder's message free to vary.
  hub.on_page(0, Reply::json(200, "{}"));
  EXPECT_THAT(get("/api/models/search?q=tiny")["warning"].get<std::string>(),
              StartsWith("HuggingFace search unavailable: error decoding response body: invalid type: map"));
}

TEST_F(Search, ALaterPageFailingKeepsTheEarlierPages) {
  hub.serve_pages({FakeHub::numbered_page(0, 10), FakeHub::numbered_page(10, 10), FakeHub::numbered_page(20, 10),
                   FakeHub::numbered_page(30, 10)});
  // Pages count from 0, so this breaks the third of four.
  hub.on_page(2, Reply::text(500, "oops"));
  support::LogCapture logs;
  const ordered_json reply = get("/api/models/search?provider=huggingface&limit=100");
  EXPECT_EQ(reply["total"], 20);
  EXPECT_EQ(reply["results"].size(), 20u);
  EXPECT_EQ(reply["results"][0]["id"], "hf:acme/m0-GGUF");
  EXPECT_EQ(reply["results"][19]["id"], "hf:acme/m19-GGUF");
  // False although a fourth page exists: a failure ends the paging and no further rows are
  // promised.
  EXPECT_EQ(reply["has_more"], false);
  EXPECT_EQ(reply["warning"],
            "HuggingFace search unavailable: HuggingFace search failed: 500 Internal Server Error oops");
  // Two good pages and the failed one; it isn't tried again, and the fourth is never asked for.
  EXPECT_EQ(hub_queries().size(), 3u);
  EXPECT_TRUE(logs.contains(support::LogLevel::Warn,
                            "HuggingFace search failed: HuggingFace search failed: 500 Internal Server Error oops"));
}

// The 25 pages hold only 50 rows, so a window of 100 never fills and the page cap alone ends the
// reading: 20 pages of 2 give 40 rows.
TEST_F(Search, PagingStopsAfterTwentyPages) {
  std::vector<std::string> pages;
  for (int p = 0; p < 25; ++p) pages.push_back(FakeHub::numbered_page(p * 2, 2));
  hub.serve_pages(pages);
  const ordered_json reply = get("/api/models/search?provider=huggingface&limit=100");
  EXPECT_EQ(hub_queries().size(), 20u);
  // Index 19 is the twentieth request. The first page is asked for with the full search
  // parameters, the later ones through the next link.
  EXPECT_EQ(hub_queries()[19], "page=19");
  EXPECT_EQ(reply["total"], 40);
  // Five pages are still unread, so has_more stays true. Reaching the cap is no failure and gives
  // no warning.
  EXPECT_EQ(reply["has_more"], true);
  EXPECT_FALSE(reply.contains("warning"));
}

TEST_F(Search, PagingStopsOnceTheWindowIsFull) {
  std::vector<std::string> pages;
  for (int p = 0; p < 5; ++p) pages.push_back(FakeHub::numbered_page(p * 10, 10));
  hub.serve_pages(pages);
  // The limit is cut to 100. With the catalogue's 65 rows, three pages reach only 95 and the
  // fourth makes 105, so the fifth isn't read.
  ordered_json reply = get("/api/models/search?limit=1000");
  EXPECT_EQ(reply["results"].size(), 100u);
  EXPECT_EQ(reply["total"], 105);  // 65 + four pages
  EXPECT_EQ(reply["has_more"], true);
  EXPECT_EQ(hub_queries().size(), 4u);

  // The last page read: nothing more on the Hub.
  hub.serve_pages({FakeHub::numbered_page(0, 10)});
  reply = get("/api/models/search?provider=huggingface&offset=5&limit=100");
  // The offset skips 5 of the 10 rows; the total still counts all 10.
  EXPECT_EQ(reply["results"].size(), 5u);
  EXPECT_EQ(reply["total"], 10);
  EXPECT_EQ(reply["has_more"], false);
}

// The other peer would answer with a valid page, so following the link would show as a total of
// 20. The link is treated as the end of the list instead, without a warning.
TEST_F(Search, ANextLinkToAnotherPortIsNotFollowed) {
  FakePeer elsewhere;
  elsewhere.on("GET", "/api/models").json(200, FakeHub::numbered_page(10, 10));
  hub.serve_pages({FakeHub::numbered_page(0, 10)});
  hub.link_page(0, "<" + elsewhere.url() + "/api/models?page=1>; rel=\"next\"");
  const ordered_json reply = get("/api/models/search?provider=huggingface&limit=100");
  EXPECT_EQ(reply["total"], 10);
  EXPECT_EQ(reply["has_more"], false);
  EXPECT_FALSE(reply.contains("warning"));
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

// Repositories that differ only in their quantization become one row, but pages are folded one by
// one. The 6bit repository on the second page therefore stays a row of its own, with no display
// name, though its name fits the family of the first.
TEST_F(Search, FamiliesFoldWithinOnePageOnly) {
  hub.serve_pages(
      {FakeHub::page({{"acme/Fam-mlx-4bit", 5}, {"acme/Fam-mlx-8bit", 9}}), FakeHub::page({{"acme/Fam-mlx-6bit", 7}})});
  const ordered_json reply = get("/api/models/search?provider=huggingface&limit=100");
  ASSERT_EQ(reply["results"].size(), 2u);
  EXPECT_EQ(reply["results"][0]["id"], "hf:acme/Fam-mlx-8bit");
  EXPECT_EQ(reply["results"][0]["display_name"], "acme/Fam-MLX");
  EXPECT_EQ(reply["results"][0]["variant_count"], 2);
  // The siblings include the repository that gives the row its id.
  EXPECT_THAT(reply["results"][0]["sibling_repo_ids"].get<std::vector<std::string>>(),
              ElementsAre("acme/Fam-mlx-4bit", "acme/Fam-mlx-8bit"));
  EXPECT_EQ(reply["results"][1]["id"], "hf:acme/Fam-mlx-6bit");
  EXPECT_TRUE(reply["results"][1]["display_name"].is_null());
}

TEST_F(Search, WindowBounds) {
  struct Case {
    std::string query;
    std::size_t rows;
    bool has_more;
  };
  // A limit of 0 is raised to 1, and 1000 is cut to 100, which still covers all 65 rows. Offset 64
  // with limit 1 ends exactly at the last row, so nothing more follows. The last offset is the
  // largest 64-bit value: adding 100 to it would wrap round to 99, yet the answer must be an empty
  // window.
  const Case cases[] = {
      {"provider=ollama&limit=0", 1, true},    {"provider=ollama&limit=1000", 65, false},
      {"provider=ollama&offset=60", 5, false}, {"provider=ollama&offset=64&limit=1", 1, false},
      {"provider=ollama&offset=65", 0, false}, {"provider=ollama&offset=18446744073709551615&limit=100", 0, false},
  };
  for (const auto& c : cases) {
    const ordered_json reply = get("/api/models/search?" + c.query);
    EXPECT_EQ(reply["results"].size(), c.rows) << c.query;
    EXPECT_EQ(reply["total"], 65) << c.query;
    EXPECT_EQ(reply["has_more"], c.has_more) << c.query;
  }
  // An offset past the rows with a Hub page still unread.
  hub.serve_pages({FakeHub::numbered_page(0, 10), FakeHub::numbered_page(10, 10)});
  // Rows 10 to 19 need both pages, and the second is the last, so has_more is false.
  const ordered_json reply = get("/api/models/search?provider=huggingface&offset=10&limit=10");
  EXPECT_EQ(reply["results"].size(), 10u);
  EXPECT_EQ(reply["has_more"], false);
  // The search reads to the Hub's end looking for row 500. The window is empty, but the total
  // still tells how many rows there are.
  const ordered_json beyond = get("/api/models/search?provider=huggingface&offset=500&limit=100");
  EXPECT_EQ(beyond["results"].size(), 0u);
  EXPECT_EQ(beyond["total"], 20);
  EXPECT_EQ(beyond["has_more"], false);
  // Two pages for each of the two Hub searches; the second reads them afresh, and the catalogue
  // cases above sent none.
  EXPECT_EQ(hub_queries().size(), 4u);
}

TEST_F(Search, SourcesAndQueryText) {
  hub.serve_pages(
      {FakeHub::page({{"acme/TinyLlama-1.1B-GGUF", 50, {"gguf"}}, {"acme/Tiny-safetensors", 90, {"safetensors"}}})});

  ordered_json reply = get("/api/models/search?provider=ollama&limit=100");
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"results", "total", "has_more"}));
  EXPECT_EQ(reply["total"], 65);
  EXPECT_TRUE(hub_queries().empty());

  // The blanks round the text are trimmed and the format is passed on in the case it was given. A
  // search text replaces the download sort, and catalogue rows come before Hub rows.
  reply = get("/api/models/search?q=%20TinyLlama%20&format=GGUF");
  EXPECT_THAT(hub_queries(), ElementsAre("search=TinyLlama&limit=10&full=false&filter=GGUF"));
  EXPECT_THAT(ids_of(reply), ElementsAre("ollama:tinyllama", "hf:acme/TinyLlama-1.1B-GGUF"));

  reply = get("/api/models/search?q=+++&provider=Ollama");  // blanks: browse mode; other case: every source
  EXPECT_EQ(hub_queries().back(), "sort=downloads&direction=-1&limit=10&full=false");
  EXPECT_EQ(reply["total"], 66);  // the safetensors repository is no browse candidate

  // The Hub query carries no filter, so the narrowing to the GGUF repository happens after the
  // page is read.
  reply = get("/api/models/search?q=tiny&provider=lmstudio");
  EXPECT_EQ(hub_queries().back(), "search=tiny&limit=10&full=false");
  EXPECT_THAT(ids_of(reply), ElementsAre("hf:acme/TinyLlama-1.1B-GGUF"));

  // Sorting by name turns the page's order round: after the common "Tiny", "-" sorts before "L".
  reply = get("/api/models/search?q=tiny&provider=huggingface&sort=name");
  EXPECT_THAT(ids_of(reply), ElementsAre("hf:acme/Tiny-safetensors", "hf:acme/TinyLlama-1.1B-GGUF"));
  // One request for each search but the first, which asked for the catalogue only.
  EXPECT_EQ(hub_queries().size(), 4u);
}

// A query that can't be read is refused before any source is asked. A repeated key is an error
// too; neither value wins.
TEST_F(Search, UnreadableQueriesAreRefused) {
  EXPECT_EQ(get("/api/models/search?offset=-1", 400),
            "Failed to deserialize query string: invalid digit found in string");
  EXPECT_EQ(get("/api/models/search?limit=1&limit=2", 400),
            "Failed to deserialize query string: duplicate field `limit`");
  EXPECT_TRUE(hub_queries().empty());
}

// ---- through the real server ---------------------------------------------------------------

class SearchRoute : public api::testing::ServerTest {};

// Goes over HTTP to check that the route is mounted and its replies pass through unchanged. The
// catalogue is the only source asked for, so no fake Hub is needed.
TEST_F(SearchRoute, ServesTheCatalogue) {
  start_server();
  auto r = get("/api/models/search?provider=ollama&limit=100");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->header("content-type"), "application/json");
  const ordered_json reply = ordered_json::parse(r->body);
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"results", "total", "has_more"}));
  EXPECT_EQ(reply["total"], 65);
  EXPECT_EQ(reply["has_more"], false);
  ASSERT_EQ(reply["results"].size(), 65u);
  const ordered_json& first = reply["results"][0];
  EXPECT_EQ(first["id"], "ollama:llama3.1");
  // 4.9 GiB cut to whole bytes: 4.9 * 1073741824 = 5261334937.6.
  EXPECT_EQ(first["size_bytes"], 5261334937u);
  EXPECT_EQ(first["pull_name"], "llama3.1:latest");
  EXPECT_EQ(first.size(), 24u);
  // Fields without a value are sent as null and not left out, so a row has its 24 keys regardless;
  // the two lists below are empty arrays instead.
  for (const char* key :
       {"pulls", "downloads", "license", "quantization", "updated_at", "likes", "display_name", "variant_count"})
    EXPECT_TRUE(first[key].is_null()) << key;
  EXPECT_EQ(first["sibling_repo_ids"], ordered_json::array());
  EXPECT_EQ(first["quant_variants"], ordered_json::array());
  EXPECT_EQ(reply["results"][38]["id"], "ollama:deepseek-v3");
  // Exactly 404 GiB (404 * 1073741824), far beyond 32 bits.
  EXPECT_EQ(reply["results"][38]["size_bytes"], 433791696896u);

  // The refusals must read the same here as when the coroutine is called directly.
  r = get("/api/models/search?offset=-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Failed to deserialize query string: invalid digit found in string");
  r = get("/api/models/search?limit=1&limit=2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Failed to deserialize query string: duplicate field `limit`");
}

}  // namespace
}  // namespace lumivane::registry
