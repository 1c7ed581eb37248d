// The registry's records: the query reader, the reply's keys, rows and variants as JSON.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "registry/endpoints.hpp"
#include "registry/records.hpp"

namespace lumivane::registry {
namespace {

using nlohmann::ordered_json;

std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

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

TEST(SearchRecords, ReplyLeavesOutOnlyAnAbsentWarning) {
  SearchResponse reply;
  EXPECT_EQ(response_json(reply), R"({"results":[],"total":0,"has_more":false})");
  reply.total = 3;
  reply.has_more = true;
  reply.warning = "HuggingFace search unavailable: x";
  EXPECT_EQ(response_json(reply),
            R"({"results":[],"total":3,"has_more":true,"warning":"HuggingFace search unavailable: x"})");
}

TEST(SearchRecords, RowsAndVariantsWriteEveryKeyInOrder) {
  QuantVariant v{"acme/x", "Q4_K_M", std::nullopt, "GGUF", std::nullopt};
  EXPECT_EQ(json::to_json(v),
            R"({"filename":"acme/x","quant":"Q4_K_M","size_bytes":null,"format":"GGUF","repo_id":null})");

  SearchResult row;
  row.id = "hf:a/b";
  row.name = "a/b";
  row.source = "huggingface";
  row.quant_variants = {v};
  const ordered_json written = ordered_json::parse(json::to_json(row));
  EXPECT_EQ(keys_of(written),
            (std::vector<std::string>{
                "id",        "name",         "source",       "description",   "size_text",        "tags",
                "pulls",     "downloads",    "url",          "pullable_via",  "pipeline_tag",     "formats",
                "license",   "quantization", "official",     "updated_at",    "size_bytes",       "architecture",
                "pull_name", "likes",        "display_name", "variant_count", "sibling_repo_ids", "quant_variants"}));
  EXPECT_EQ(written["tags"], ordered_json::array());
  EXPECT_TRUE(written["variant_count"].is_null());
  EXPECT_EQ(written["official"], false);
  EXPECT_EQ(written["quant_variants"][0]["quant"], "Q4_K_M");
}

TEST(RegistryEndpoints, ComeFromTheEnvironmentWithoutTrailingSlashes) {
  Endpoints fallback = endpoints_from(std::nullopt, std::nullopt);
  EXPECT_EQ(fallback.hf_base_url, DEFAULT_HF_BASE_URL);
  EXPECT_EQ(fallback.ollama_site_url, DEFAULT_OLLAMA_SITE_URL);
  EXPECT_EQ(endpoints_from("", "  ").hf_base_url, DEFAULT_HF_BASE_URL);
  Endpoints set = endpoints_from("http://127.0.0.1:9/", "https://site.test//");
  EXPECT_EQ(set.hf_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(set.ollama_site_url, "https://site.test");
  EXPECT_EQ(USER_AGENT, "Lumivane/1.0 (+" + std::string(PROJECT_URL) + ")");
}

}  // namespace
}  // namespace lumivane::registry
