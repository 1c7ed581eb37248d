// The built-in Ollama catalogue: its tables, its search and its rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "registry/filters.hpp"
#include "registry/ollama_catalogue.hpp"

namespace lumivane::registry::ollama {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// The search puts this in front of the library path, so the first row's url can be written out in
// full further down.
constexpr std::string_view kSite = "https://site.test";

// Keeps the order and any repeats of the rows, so an ElementsAre check on the result tests the
// order too.
std::vector<std::string> names(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

TEST(OllamaCatalogue, ThreeTablesOfTheSame65ModelsInOneOrder) {
  // A wrong count ends the test here, since the loop and the fixed index 38 below rely on the
  // table's length.
  ASSERT_EQ(OLLAMA_LIBRARY.size(), 65u);
  for (std::size_t i = 0; i < LIBRARY_SIZE; ++i) {
    EXPECT_EQ(OLLAMA_POPULAR_ORDER[i], OLLAMA_LIBRARY[i].name);
    EXPECT_EQ(OLLAMA_LIBRARY_TAGS[i].name, OLLAMA_LIBRARY[i].name);
    // This has to stop the test, because tags[0] on the next line needs at least one element.
    ASSERT_FALSE(OLLAMA_LIBRARY_TAGS[i].tags.empty());
    EXPECT_EQ(OLLAMA_LIBRARY_TAGS[i].tags[0], "latest");
    // One English sentence each.
    std::string_view d = OLLAMA_LIBRARY[i].description;
    EXPECT_TRUE(d.ends_with(".")) << d;
    // A stop followed by a space would begin a second sentence. The closing stop has nothing after
    // it, and a point inside a number such as 3.1 has no space, so neither counts.
    EXPECT_EQ(d.find(". "), std::string_view::npos) << d;
  }
  EXPECT_EQ(OLLAMA_LIBRARY.front().name, "llama3.1");
  EXPECT_EQ(OLLAMA_LIBRARY.back().name, "moondream");
  EXPECT_EQ(OLLAMA_LIBRARY[38].name, "deepseek-v3");
  EXPECT_EQ(OLLAMA_LIBRARY[38].size_text, "404GB");
  // Begin and end come from two separate calls, so they form one range only while library_tags
  // hands back a view of the same storage for the same name.
  EXPECT_THAT(std::vector<std::string_view>(library_tags("qwen").begin(), library_tags("qwen").end()),
              ElementsAre("latest", "0.5b", "1.8b", "4b", "7b", "14b", "32b", "72b", "110b"));
  EXPECT_THAT(std::vector<std::string_view>(library_tags("mixtral").begin(), library_tags("mixtral").end()),
              ElementsAre("latest", "8x7b", "8x22b"));
  // A name outside the table still gets one tag, so a caller can always offer something to pull.
  EXPECT_THAT(std::vector<std::string_view>(library_tags("unknown").begin(), library_tags("unknown").end()),
              ElementsAre("latest"));
  // The rank is the zero-based table index: 65 entries run from 0 to 64. A name with a tag is no
  // table entry and has no rank.
  EXPECT_EQ(popular_rank("llama3.1"), 0u);
  EXPECT_EQ(popular_rank("moondream"), 64u);
  EXPECT_FALSE(popular_rank("llama3.1:8b"));
}

TEST(OllamaCatalogue, SearchMatchesNamesThenDescriptionsInTableOrder) {
  const auto all = search_ollama_library("", kSite);
  ASSERT_EQ(all.size(), 65u);
  // The empty query matches every entry and leaves the table order untouched.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].name, OLLAMA_LIBRARY[i].name);

  const auto llama = names(search_ollama_library("llama", kSite));
  EXPECT_THAT(llama, IsSupersetOf({"llama3.1", "tinyllama", "codellama", "dolphin-llama3", "llava-llama3"}));
  // Each hit comes from the table and so has a rank. Rising ranks show that hits by name and hits
  // by description are not returned as two separate blocks.
  EXPECT_TRUE(std::is_sorted(llama.begin(), llama.end(), [](const std::string& a, const std::string& b) {
    return popular_rank(a) < popular_rank(b);
  }));
  // The query is compared as given, so a caller who wants to ignore case has to lower-case it
  // first.
  EXPECT_TRUE(search_ollama_library("LLAMA", kSite).empty());
  EXPECT_TRUE(search_ollama_library("llama3.1:8b", kSite).empty());
  // Words found only in descriptions.
  EXPECT_THAT(names(search_ollama_library("allen institute", kSite)), ElementsAre("olmo2"));
  EXPECT_THAT(names(search_ollama_library("embedding", kSite)),
              IsSupersetOf({"nomic-embed-text", "mxbai-embed-large", "bge-m3", "all-minilm"}));
}

TEST(OllamaCatalogue, RowsCarryTheCatalogueValues) {
  const auto rows = search_ollama_library("", kSite);
  const SearchResult& first = rows.front();
  EXPECT_EQ(first.id, "ollama:llama3.1");
  EXPECT_EQ(first.source, "ollama");
  EXPECT_EQ(first.size_text, "4.9GB");
  // The bytes are derived from the size text with binary units: 4.9 x 1073741824 = 5261334937.6,
  // cut to 5261334937.
  EXPECT_EQ(first.size_bytes, 5261334937u);
  EXPECT_EQ(first.url, "https://site.test/library/llama3.1");
  EXPECT_EQ(first.pull_name, "llama3.1:latest");
  EXPECT_EQ(first.architecture, "llama");
  EXPECT_THAT(first.tags, ElementsAre("text-generation"));
  EXPECT_THAT(first.pullable_via, ElementsAre("ollama"));
  EXPECT_THAT(first.formats, ElementsAre("GGUF"));
  EXPECT_EQ(first.pipeline_tag, "text-generation");

  // The name must be one of the catalogue's, because the found iterator is dereferenced straight
  // away. The row is returned as a copy.
  auto row = [&](std::string_view name) {
    return *std::find_if(rows.begin(), rows.end(), [&](const SearchResult& r) { return r.name == name; });
  };
  EXPECT_EQ(row("nomic-embed-text").size_bytes, 287309824u);
  EXPECT_FALSE(row("nomic-embed-text").architecture);
  EXPECT_EQ(row("codellama").architecture, "llama");
  // 404 x 1073741824, with nothing to cut off.
  EXPECT_EQ(row("deepseek-v3").size_bytes, 433791696896u);
  for (const auto& r : rows) {
    EXPECT_TRUE(r.official);
    // Tier 0 is what keeps catalogue rows ahead of Hub rows in the popular and newest orders.
    EXPECT_EQ(tier_of(r), 0);
    EXPECT_TRUE(r.size_bytes) << r.name;
  }

  // Written out: every key, the absent ones as null, the empty lists as [].
  const auto o = nlohmann::json::parse(json::to_json(first));
  // Absent values are counted too, so a field added to the written form changes this number even
  // when it is null.
  EXPECT_EQ(o.size(), 24u);
  for (const char* key :
       {"pulls", "downloads", "license", "quantization", "updated_at", "likes", "display_name", "variant_count"})
    EXPECT_TRUE(o[key].is_null()) << key;
  EXPECT_EQ(o["sibling_repo_ids"], nlohmann::json::array());
  EXPECT_EQ(o["quant_variants"], nlohmann::json::array());
  EXPECT_EQ(o["official"], true);
}

TEST(OllamaCatalogue, PullNamesGetTheLatestTagUnlessTagged) {
  EXPECT_EQ(ollama_pull_name("llama3.1"), "llama3.1:latest");
  EXPECT_EQ(ollama_pull_name("llama3.1:8b"), "llama3.1:8b");
}

}  // namespace
}  // namespace lumivane::registry::ollama
