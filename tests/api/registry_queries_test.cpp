// The registry routes' query readers: every key, defaults, unknown keys ignored, and the
// framework's rejection text for a query that cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/registry_queries.hpp"

namespace lumivane::api {
namespace {

using ::testing::ElementsAre;

// Feeds raw query strings to the two readers and checks both what they parse and what they refuse.
// The search reader fills in defaults for absent keys, so an empty query succeeds. A refusal
// arrives as an error with a status and a complete text. The details reader keeps siblings as one
// value, which registry::sibling_list splits afterwards.
TEST(SearchQueryReader, ReadsEveryKeyAndRefusesWithTheFrameworkText) {
  auto defaults = read_search_query("");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->q, "");
  EXPECT_FALSE(defaults->provider);
  EXPECT_FALSE(defaults->format);
  EXPECT_FALSE(defaults->task);
  EXPECT_EQ(defaults->sort, "popular");
  EXPECT_EQ(defaults->offset, 0u);
  EXPECT_EQ(defaults->limit, 10u);

  // A plus and %20 both decode to a space, and q keeps its outer spaces. The unknown key may
  // repeat without a refusal. limit=0 is kept, not replaced by the default of 10.
  auto all = read_search_query(
      "q=+tiny%20llama+&provider=Ollama&format=GGUF&task=text&sort=size&offset=5&limit=0&unknown=1&unknown=2");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->q, " tiny llama ");
  EXPECT_EQ(all->provider, "Ollama");
  EXPECT_EQ(all->format, "GGUF");
  EXPECT_EQ(all->task, "text");
  EXPECT_EQ(all->sort, "size");
  EXPECT_EQ(all->offset, 5u);
  EXPECT_EQ(all->limit, 0u);

  struct Refused {
    const char* query;
    const char* text;
  };
  // The last number is 2^64, one more than a 64-bit unsigned value can hold.
  const Refused refused[] = {
      {"limit=1&limit=2", "duplicate field `limit`"},
      {"q=a&q=b", "duplicate field `q`"},
      {"offset=-1", "invalid digit found in string"},
      {"limit=ten", "invalid digit found in string"},
      {"offset=1.5", "invalid digit found in string"},
      {"limit=", "cannot parse integer from empty string"},
      {"offset=18446744073709551616", "number too large to fit in target type"},
  };
  for (const auto& r : refused) {
    auto q = read_search_query(r.query);
    ASSERT_FALSE(q) << r.query;
    EXPECT_EQ(q.error().status, 400) << r.query;
    EXPECT_EQ(q.error().text, std::string("Failed to deserialize query string: ") + r.text) << r.query;
  }
}

TEST(DetailsQueryReader, ReadsTheKeysAndRefusesARepeatedOne) {
  // The siblings value decodes to " a , ,b,", which splits into four pieces; the blank one and the
  // empty one are dropped.
  support::Result<registry::DetailsQuery, web::Rejection> q =
      read_details_query("id=hf%3Aowner%2Fm&source=huggingface&siblings=+a+,%20,b,&other=1");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->source, "huggingface");
  EXPECT_EQ(q->id, "hf:owner/m");
  EXPECT_THAT(registry::sibling_list(q->siblings), ElementsAre("a", "b"));

  q = read_details_query("source=ollama&id=a&siblings=x&siblings=y");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().status, 400);
  EXPECT_EQ(q.error().text, "Failed to deserialize query string: duplicate field `siblings`");
}

}  // namespace
}  // namespace lumivane::api
