// The registry's records: the reply's keys, rows and variants as JSON.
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

// Lists the keys in the order written, which ordered_json keeps; the plain json type would sort
// them and hide a wrong order.
std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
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
  // Here an unset optional is written as null, unlike the reply's warning, which is left out
  // altogether.
  EXPECT_EQ(json::to_json(v),
            R"({"filename":"acme/x","quant":"Q4_K_M","size_bytes":null,"format":"GGUF","repo_id":null})");

  SearchResult row;
  row.id = "hf:a/b";
  row.name = "a/b";
  row.source = "huggingface";
  row.quant_variants = {v};
  const ordered_json written = ordered_json::parse(json::to_json(row));
  // The full list checks the order and that unset members still have their key. It comes before
  // the lookups below because [] on a const object needs the key to exist.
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
  // Empty and blank values count as unset and give the defaults.
  EXPECT_EQ(endpoints_from("", "  ").hf_base_url, DEFAULT_HF_BASE_URL);
  // More than one trailing slash can go, as "//" shows. Paths are added with their own leading
  // slash, as in hf_base_url + "/a/b-gguf", so one left here would be doubled.
  Endpoints set = endpoints_from("http://127.0.0.1:9/", "https://site.test//");
  EXPECT_EQ(set.hf_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(set.ollama_site_url, "https://site.test");
  EXPECT_EQ(USER_AGENT, "Lumivane/1.0 (+" + std::string(PROJECT_URL) + ")");
}

}  // namespace
}  // namespace lumivane::registry
