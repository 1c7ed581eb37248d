// Filters and sort orders of the registry search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/filters.hpp"
#include "registry/ollama_catalogue.hpp"

namespace lumivane::registry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a row with no size and no formats. The official flag decides its tier: 1 when set, 2 when
// not.
SearchResult hub(std::string name, bool official, std::optional<std::uint64_t> downloads,
                 std::optional<std::string> updated = std::nullopt) {
  SearchResult r;
  // The id has to be built before the next line moves the name away.
  r.id = "hf:" + name;
  r.name = std::move(name);
  r.source = "huggingface";
  r.official = official;
  r.downloads = downloads;
  r.updated_at = std::move(updated);
  return r;
}

// Rows follow the order of the given names, not the table's, so a test can start from an unsorted
// list. A name missing from the library adds no row.
std::vector<SearchResult> catalogue(std::vector<std::string_view> names) {
  std::vector<SearchResult> rows;
  for (auto n : names)
    for (const auto& e : ollama::OLLAMA_LIBRARY)
      if (e.name == n) rows.push_back(ollama::catalogue_row(e, "https://site.test"));
  return rows;
}

std::vector<std::string> names(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// Only the sort is set. The other fields keep their defaults, which let every row through.
SearchQuery sorted_by(std::string sort) {
  SearchQuery q;
  q.sort = std::move(sort);
  return q;
}

// Catalogue rows out of popularity order, then Hub rows of both tiers.
std::vector<SearchResult> mixed() {
  std::vector<SearchResult> rows = catalogue({"qwen3", "llama3.1", "moondream"});
  rows.push_back(hub("x/plain-big", false, 900, "2024-03-01"));
  rows.push_back(hub("x/official-small", true, 10, "2024-01-01"));
  rows.push_back(hub("x/official-big", true, 500));
  rows.push_back(hub("x/plain-small", false, std::nullopt, "2024-05-01"));
  // Ties with x/plain-big on tier, downloads and time, and its capital P would sort before a
  // lower-case p if names were compared byte by byte.
  rows.push_back(hub("x/Plain-same", false, 900, "2024-03-01"));
  return rows;
}

TEST(SearchSort, OrdersPutTiersFirst) {
  // The catalogue follows its popularity ranks, so llama3.1 passes qwen3. Tier 1 then goes by
  // downloads, 500 before 10. In tier 2 the two rows with 900 tie and fall back to the lower-cased
  // name, and the row without a count comes last.
  EXPECT_THAT(names(apply_search_filters(mixed(), sorted_by("popular"))),
              ElementsAre("llama3.1", "qwen3", "moondream", "x/official-big", "x/official-small", "x/plain-big",
                          "x/Plain-same", "x/plain-small"));
  // Any other text, the other case included, is the popular order.
  EXPECT_EQ(names(apply_search_filters(mixed(), sorted_by("Newest"))),
            names(apply_search_filters(mixed(), sorted_by(""))));
  EXPECT_EQ(names(apply_search_filters(mixed(), sorted_by("Newest"))),
            names(apply_search_filters(mixed(), sorted_by("popular"))));

  // Newest: the catalogue (tier 0, no time) still first; within a tier a time before none.
  EXPECT_THAT(names(apply_search_filters(mixed(), sorted_by("newest"))),
              ElementsAre("qwen3", "llama3.1", "moondream", "x/official-small", "x/official-big", "x/plain-small",
                          "x/plain-big", "x/Plain-same"));

  // Size: Hub rows (no size) after every catalogue row; tier 1 before tier 2, order kept.
  EXPECT_THAT(names(apply_search_filters(mixed(), sorted_by("size"))),
              ElementsAre("qwen3", "llama3.1", "moondream", "x/official-small", "x/official-big", "x/plain-big",
                          "x/plain-small", "x/Plain-same"));

  // Name: lower-cased names, then the tier.
  std::vector<SearchResult> same = {hub("B", false, 1), hub("a", false, 1), hub("b", true, 1)};
  // Here the name outranks the tier: "a" leads although it is in tier 2. "B" and "b" are equal
  // once lower-cased, so the official "b" goes first despite coming last in the input.
  EXPECT_THAT(names(apply_search_filters(same, sorted_by("name"))), ElementsAre("a", "b", "B"));
}

TEST(SearchSort, UnlistedCatalogueNamesComeAfterListedOnes) {
  std::vector<SearchResult> rows = catalogue({"moondream"});
  // A copy of a catalogue row keeps its source and tier, so the changed name, which has no
  // popularity rank, is the only thing that moves it.
  SearchResult unlisted = rows[0];
  unlisted.name = "zzz-unlisted";
  SearchResult unlisted2 = unlisted;
  unlisted2.name = "aaa-unlisted";
  // Both go in front, and in reverse order of name, so the expected result cannot come from the
  // input order.
  rows.insert(rows.begin(), {unlisted, unlisted2});
  EXPECT_THAT(names(apply_search_filters(rows, sorted_by("popular"))),
              ElementsAre("moondream", "aaa-unlisted", "zzz-unlisted"));  // equal ranks: then by name
}

TEST(SearchFilters, ProviderFormatAndTask) {
  std::vector<SearchResult> rows = catalogue({"llama3.1", "nomic-embed-text"});
  SearchResult gguf = hub("x/tiny-GGUF", false, 1);
  gguf.formats = {"GGUF"};
  gguf.pullable_via = {"lmstudio", "ollama"};
  gguf.pipeline_tag = "text-generation";
  SearchResult tagged = hub("x/tagged", false, 1);
  // This row lists no formats; only its tag mentions GGUF, which lets the tests tell the two ways
  // of matching a format apart.
  tagged.tags = {"Quantized-GGUF"};
  tagged.pipeline_tag = "text-to-speech";
  SearchResult vision = hub("x/vision", false, 1);
  vision.pipeline_tag = "image-text-to-text";
  SearchResult embed = hub("x/embedder", false, 1);
  embed.pipeline_tag = "feature-extraction";
  embed.tags = {"sentence-embeddings"};
  embed.pullable_via = {"lmstudio"};
  rows.insert(rows.end(), {gguf, tagged, vision, embed});

  // Hub rows here tie on tier, downloads and time, so they come by name.
  auto with = [&](auto set) {
    // Every call starts from a default query, so a setting from one check does not leak into the
    // next.
    SearchQuery q;
    set(q);
    return names(apply_search_filters(rows, q));
  };
  // The provider is looked up in pullable_via, so the catalogue rows, pullable through ollama
  // only, drop out along with the Hub rows that list nothing.
  EXPECT_THAT(with([](SearchQuery& q) { q.provider = "lmstudio"; }), ElementsAre("x/embedder", "x/tiny-GGUF"));
  // This provider does not narrow the list: even catalogue rows pass, whose source and
  // pullable_via both name ollama.
  EXPECT_EQ(with([](SearchQuery& q) { q.provider = "huggingface"; }).size(), rows.size());
  EXPECT_EQ(with([](SearchQuery& q) { q.format = ""; }).size(), rows.size());
  const auto gguf_rows = with([](SearchQuery& q) { q.format = "GGUF"; });
  EXPECT_THAT(gguf_rows, ElementsAre("llama3.1", "nomic-embed-text", "x/tagged", "x/tiny-GGUF"));
  EXPECT_EQ(with([](SearchQuery& q) { q.format = "gguf"; }), gguf_rows);
  // Tags match on a part of their text and ignore case: "gg" lies within "Quantized-GGUF". The
  // format "GGUF" has to match whole, so the other rows drop out.
  EXPECT_THAT(with([](SearchQuery& q) { q.format = "gg"; }), ElementsAre("x/tagged"));  // formats must be equal
  // The match comes from the tag "sentence-embeddings", as the pipeline tag "feature-extraction"
  // does not hold the word.
  EXPECT_THAT(with([](SearchQuery& q) { q.task = "embeddings"; }), ElementsAre("x/embedder"));
  // A task matches any part of the pipeline tag, ignoring case, so "text-to-speech" and
  // "image-text-to-text" count as well.
  EXPECT_THAT(with([](SearchQuery& q) { q.task = "Text"; }),
              ElementsAre("llama3.1", "nomic-embed-text", "x/tagged", "x/tiny-GGUF", "x/vision"));
  // All filters must hold at once. The provider leaves x/embedder and x/tiny-GGUF, the format
  // drops x/embedder, and "generation" is part of the remaining row's "text-generation".
  EXPECT_THAT(with([](SearchQuery& q) {
                q.provider = "lmstudio";
                q.format = "gguf";
                q.task = "generation";
              }),
              ElementsAre("x/tiny-GGUF"));

  EXPECT_TRUE(matches_format_filter({"MLX"}, {}, "mlx"));
  EXPECT_FALSE(matches_format_filter({"MLX"}, {}, "ml"));
  EXPECT_TRUE(matches_task_filter(std::nullopt, {"Text-Generation"}, "generation"));
  // With neither a pipeline tag nor tags there is nothing to match, so a row without such data is
  // hidden as soon as a task is asked for.
  EXPECT_FALSE(matches_task_filter(std::nullopt, {}, "generation"));
  EXPECT_THAT(apply_search_filters({}, SearchQuery{}), IsEmpty());
}

}  // namespace
}  // namespace lumivane::registry
