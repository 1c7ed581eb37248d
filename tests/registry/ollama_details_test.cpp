// Model details of catalogue models: tag size estimates, the README cut out of a library page,
// and GET /api/models/details?source=ollama end to end against a fake library site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/details_routes.hpp"
#include "harness/fake_peer.hpp"
#include "registry/ollama_details.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::registry::ollama {
namespace {

using lumivane::testing::FakePeer;
using lumivane::testing::Reply;
using nlohmann::ordered_json;
using ::testing::ElementsAre;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kCatalogue = 123456789;

TEST(OllamaTags, DecimalNumbersAreStrict) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"8", 8.0},
      {"-1.5", -1.5},
      {"+2e3", 2000.0},
      {"1E-2", 0.01},
      {"007", 7.0},
      {"0.033", 0.033},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"0x1p3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_0", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.value) << c.text;
  EXPECT_EQ(parse_decimal("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal("-1e400"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal("1" + std::string(400, '0')), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_decimal("1e-400"), 0.0);
  EXPECT_EQ(parse_decimal("0." + std::string(400, '0') + "1"), 0.0);
}

TEST(OllamaTags, SizeEstimates) {
  const struct {
    const char* tag;
    std::optional<std::uint64_t> size;
  } cases[] = {
      {"latest", kCatalogue}, {"8b", 4194304000},     {"70b", 36700160000},   {"1.5b", 786432000},
      {"270m", 141557760},    {"135m", 70778880},     {"33m", 67108864},      {"8x7b", 29360128000},
      {"8x22b", 92274688000}, {"8xx7b", 29360128000}, {"mini", 1992294400},   {"medium", 7340032000},
      {"8B", 4194304000},     {"+8b", 4194304000},    {"-1b", 67108864},      {"0b", 67108864},
      {"1e400b", kMax},       {"1e3b", 524288000000}, {"e2b", kCatalogue},    {"x7b", kCatalogue},
      {"infb", kCatalogue},   {"nanb", kCatalogue},   {"0x1p3b", kCatalogue}, {"instruct", kCatalogue},
      {"8.b", kCatalogue},    {" 8b", kCatalogue},    {"b", kCatalogue},      {"Latest", kCatalogue},
      {"", kCatalogue},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_size_bytes(c.tag, kCatalogue), c.size) << c.tag;
  EXPECT_EQ(tag_size_bytes("latest", std::nullopt), std::nullopt);
  EXPECT_EQ(tag_size_bytes("chat", std::nullopt), std::nullopt);
  EXPECT_EQ(parse_ollama_tag_param_billions("8x22b"), 176.0);
  EXPECT_EQ(parse_ollama_tag_param_billions("e2b"), std::nullopt);
}

TEST(OllamaTags, OneVariantPerTag) {
  EXPECT_THAT(ollama_tags_for("llama3", 5046586572),
              ElementsAre(QuantVariant{"llama3:latest", "latest", 5046586572, "ollama", std::nullopt},
                          QuantVariant{"llama3:8b", "8b", 4194304000, "ollama", std::nullopt},
                          QuantVariant{"llama3:70b", "70b", 36700160000, "ollama", std::nullopt}));
  EXPECT_THAT(ollama_tags_for("mymodel", std::nullopt),
              ElementsAre(QuantVariant{"mymodel:latest", "latest", std::nullopt, "ollama", std::nullopt}));
}

TEST(OllamaReadme, ExtractedFromTheEditorTextArea) {
  const std::string site = "https://site.test";
  const auto page = [](const std::string& area) {
    return "<html><div id=\"x\"></div><textarea class=\"md\" id=\"editor\" rows=\"3\">" + area +
           "</textarea><textarea id=\"editor\">second</textarea></html>";
  };
  const struct {
    std::string page;
    std::optional<std::string> readme;
  } cases[] = {
      {page("a &amp;lt; b"), "a < b"},
      {page("&lt;b&gt; &#39;x&#39; &quot;y&quot; &amp;amp;"), "<b> 'x' \"y\" &amp;"},
      {page("![x](/assets/img.png) ![y]( /assets/y.png)"),
       "![x](https://site.test/assets/img.png) ![y](https://site.test/assets/y.png)"},
      {page("<img src=&quot;/assets/a.png&quot;><img src=\"/public/b.png\">"),
       "<img src=\"https://site.test/assets/a.png\"><img src=\"https://site.test/public/b.png\">"},
      {page("[doc](/library/x) ](/assetsx"), "[doc](/library/x) ](/assetsx"},
      {page("\n\n# Llama\n\n"), "\n\n# Llama\n\n"},
      {page(" \n\t"), std::nullopt},
      {page("No README"), std::nullopt},
      {page("  no readme\n"), std::nullopt},
      {page("No README yet"), "No README yet"},
      {page(""), std::nullopt},
      {"<html>Not found</html>", std::nullopt},
      {"<textarea id=\"editor\"", std::nullopt},
      {"<textarea id=\"editor\">never closed", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_ollama_readme_markdown(c.page, site), c.readme) << c.page;
}

class OllamaDetails : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  void TearDown() override { rt.stop(); }

  ordered_json get(const std::string& target, const std::string& site_url) {
    web::Response r = rt.block_on(
        api::details_routes::details_with(Endpoints{"https://hub.test", site_url}, web::Request::make("GET", target)));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return ordered_json::parse(r.body);
  }
  ordered_json get(const std::string& target) { return get(target, site.url()); }

  FakePeer site;
  runtime::Runtime rt;
};

TEST_F(OllamaDetails, ACatalogueModelWithItsLibraryReadme) {
  site.on("GET", "/library/llama3").text(200, "<textarea id=\"editor\">\n# Llama 3\n</textarea>");
  const ordered_json reply = get("/api/models/details?source=ollama&id=llama3&siblings=ignored/x");
  const ordered_json expected = {
      {"id", "ollama:llama3"},
      {"source", "ollama"},
      {"name", "llama3"},
      {"description", std::string(find_library_entry("llama3")->description)},
      {"tags", {"text-generation"}},
      {"downloads", nullptr},
      {"license", nullptr},
      {"pipeline_tag", "text-generation"},
      {"url", site.url() + "/library/llama3"},
      {"model_card", std::string(find_library_entry("llama3")->description)},
      {"pulls", nullptr},
      {"formats", ordered_json::array()},
      {"readme_md", "\n# Llama 3\n"},
      {"quant_variants",
       ordered_json::parse(
           R"([{"filename":"llama3:latest","quant":"latest","size_bytes":5046586572,"format":"ollama","repo_id":null},)"
           R"({"filename":"llama3:8b","quant":"8b","size_bytes":4194304000,"format":"ollama","repo_id":null},)"
           R"({"filename":"llama3:70b","quant":"70b","size_bytes":36700160000,"format":"ollama","repo_id":null}])")},
      {"likes", nullptr},
      {"related_models", ordered_json::array()},
      {"pull_repo_id", nullptr},
  };
  EXPECT_EQ(reply.dump(), expected.dump());
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_THAT(site.requests()[0].header("User-Agent").value_or(""), ::testing::StartsWith("Lumivane/"));

  for (const char* id : {"ollama:llama3", "ollama/llama3"})
    EXPECT_EQ(get(std::string("/api/models/details?source=ollama&id=") + id), reply) << id;
}

TEST_F(OllamaDetails, TheGeneratedReadmeWhenThePageHasNone) {
  const std::string generated = "# llama3\n\n" + std::string(find_library_entry("llama3")->description) +
                                "\n\n## Pull Command\n\n```bash\nollama pull llama3\n```\n\n## Resources\n\n"
                                "- [Ollama Library Page](" +
                                site.url() +
                                "/library/llama3)\n\n> Default tag `llama3:latest` is approximately 4.7GB.\n";
  const Reply pages[] = {
      Reply::text(200, "<textarea id=\"editor\">No README</textarea>"),
      Reply::text(404, "<html>Not Found</html>"),
  };
  for (const Reply& page : pages) {
    site.on("GET", "/library/llama3").reply(page);
    EXPECT_EQ(get("/api/models/details?source=ollama&id=ollama:llama3")["readme_md"], generated) << page.body;
  }
}

TEST_F(OllamaDetails, UncataloguedNamesAnswerFromTheirNameAlone) {
  const std::string down = "http://127.0.0.1:" + std::to_string(lumivane::testing::closed_port());
  ordered_json reply = get("/api/models/details?source=ollama&id=mymodel", down);
  EXPECT_EQ(reply["id"], "ollama:mymodel");
  EXPECT_EQ(reply["description"], nullptr);
  EXPECT_EQ(reply["model_card"], nullptr);
  EXPECT_EQ(reply["readme_md"], nullptr);
  EXPECT_EQ(reply["url"], down + "/library/mymodel");
  EXPECT_EQ(reply["quant_variants"],
            ordered_json::parse(R"([{"filename":"mymodel:latest","quant":"latest","size_bytes":null,)"
                                R"("format":"ollama","repo_id":null}])"));

  // Only a lower-case prefix is removed; the name travels as one encoded segment.
  site.on("GET", "/library/Ollama%3Allama3.1").text(200, "<textarea id=\"editor\">page</textarea>");
  reply = get("/api/models/details?source=ollama&id=Ollama:llama3.1");
  EXPECT_EQ(reply["name"], "Ollama:llama3.1");
  EXPECT_EQ(reply["description"], nullptr);
  EXPECT_EQ(reply["readme_md"], "page");
  site.on("GET", "/library/a%2Fb%3Fc").text(200, "<textarea id=\"editor\">abc</textarea>");
  EXPECT_EQ(get("/api/models/details?source=ollama&id=ollama:a/b%3Fc")["readme_md"], "abc");

  // A name that cannot be a path segment is not requested.
  site.reset();
  for (const char* id : {"ollama:..", "ollama:.", "ollama:"}) {
    reply = get(std::string("/api/models/details?source=ollama&id=") + id);
    EXPECT_EQ(reply["readme_md"], nullptr) << id;
  }
  EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace lumivane::registry::ollama
