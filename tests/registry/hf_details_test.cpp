// Model details of Hub repositories: the variants a repository's files make, the README and
// model card rules, and GET /api/models/details end to end against a fake Hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/details_routes.hpp"
#include "harness/fake_hub.hpp"
#include "harness/fake_peer.hpp"
#include "harness/server_fixture.hpp"
#include "registry/hf_details.hpp"
#include "runtime/runtime.hpp"
#include "support/log.hpp"

namespace lumivane::registry::hf_details {
namespace {

using lumivane::testing::FakeHub;
using lumivane::testing::RecordedRequest;
using lumivane::testing::Reply;
using nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Goes through the real reader, so these tests cover parsing as well. If the reader fails, the
// failure is recorded and an empty detail returned, which lets the rest of the test run.
HfModelDetail detail_of(const std::vector<FakeHub::File>& files, const std::string& extra = "") {
  support::Result<HfModelDetail> d = read_model_detail(FakeHub::detail(files, extra));
  EXPECT_TRUE(d) << d.error();
  return d ? *d : HfModelDetail{};
}

// The repository is left out by default because file variants are collected without one; the
// details route fills it in later.
QuantVariant variant(std::string filename, std::string quant, std::optional<std::uint64_t> size, std::string format,
                     std::optional<std::string> repo = std::nullopt) {
  return QuantVariant{std::move(filename), std::move(quant), size, std::move(format), std::move(repo)};
}

// An ordered_json keeps the order of the text it was parsed from, so comparing this list checks
// the order in which the reply's keys are written.
std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(HfVariants, GgufFilesByTheirFirstToken) {
  // The extension counts in either case but has to end the name, so "m-F16.gguf.part1" gives
  // nothing. Labels come out in upper case. "Q3_K_XL" is known as a whole, while "Q4_K_XL" is only
  // recognised as far as "Q4_K". A GGUF file without a token makes no variant.
  const struct {
    const char* file;
    const char* quant;  // nullptr: no variant
  } cases[] = {
      {"m-UD-Q4_K_XL.gguf", "Q4_K"}, {"m-bf16.gguf", "BF16"},       {"m-Q4_0.GGUF", "Q4_0"},
      {"m-Q2_K_S.gguf", "Q2_K_S"},   {"m-iq2_xxs.gguf", "IQ2_XXS"}, {"m-Q3_K_XL.gguf", "Q3_K_XL"},
      {"m.gguf", nullptr},           {"m-Q4_0.bin", nullptr},       {"m-F16.gguf.part1", nullptr},
  };
  for (const auto& c : cases) {
    const std::vector<QuantVariant> got = collect_quant_variants(detail_of({{c.file, 7}}), "o/r");
    if (!c.quant) {
      EXPECT_THAT(got, IsEmpty()) << c.file;
      continue;
    }
    EXPECT_THAT(got, ElementsAre(variant(c.file, c.quant, 7, "GGUF"))) << c.file;
  }

  EXPECT_THAT(collect_quant_variants(detail_of({{"m-Q8_0.gguf", 8}, {"m-Q4_K_M.gguf", 4}, {"m.gguf", 1}}), "o/r"),
              ElementsAre(variant("m-Q4_K_M.gguf", "Q4_K_M", 4, "GGUF"), variant("m-Q8_0.gguf", "Q8_0", 8, "GGUF")));
}

// The files are first ordered by quantisation and otherwise keep the Hub's order, which is why
// part 2 of Q8_0 stays ahead of part 1. An entry without a size then takes that of the entry after
// it: part 1 of Q4_K_M gets 5. Part 1 of Q8_0 is last, has nothing after it and stays without a
// size, although the entry before it has 9.
TEST(HfVariants, ASplitModelBorrowsItsNeighboursSize) {
  EXPECT_THAT(collect_quant_variants(detail_of({{"Q8_0/m-00002-of-00002.gguf", 9},
                                                {"Q4_K_M/m-00001-of-00002.gguf"},
                                                {"Q4_K_M/m-00002-of-00002.gguf", 5},
                                                {"Q8_0/m-00001-of-00002.gguf"}}),
                                     "o/r"),
              ElementsAre(variant("Q4_K_M/m-00001-of-00002.gguf", "Q4_K_M", 5, "GGUF"),
                          variant("Q4_K_M/m-00002-of-00002.gguf", "Q4_K_M", 5, "GGUF"),
                          variant("Q8_0/m-00002-of-00002.gguf", "Q8_0", 9, "GGUF"),
                          variant("Q8_0/m-00001-of-00002.gguf", "Q8_0", std::nullopt, "GGUF")));
}

TEST(HfVariants, MlxRepositoriesAndFiles) {
  const std::vector<FakeHub::File> weights = {{"model-00001.safetensors", 100},
                                              {"model-00002.safetensors", 200},
                                              {"model.safetensors.index.json", 50},
                                              {"extra.safetensors"},
                                              {"README.md", 9}};
  // The size is 100 + 200. The index file is no weight file although its name contains
  // "safetensors", and the file without a size adds nothing. The whole repository makes one
  // variant, so its id serves as the filename.
  EXPECT_THAT(collect_quant_variants(detail_of(weights, R"("library_name":"mlx")"), "owner/model-4bit"),
              ElementsAre(variant("owner/model-4bit", "4BIT", 300, "MLX", "owner/model-4bit")));
  // Known by a tag as well; no label in the name gives "MLX", no weights no size.
  EXPECT_THAT(collect_quant_variants(detail_of({{"README.md", 9}}, R"("tags":["MLX"])"), "owner/model"),
              ElementsAre(variant("owner/model", "MLX", std::nullopt, "MLX", "owner/model")));
  // A GGUF file with a known token leaves the repository out; ".mlx" files are their own.
  std::vector<FakeHub::File> mixed = weights;
  // This one file is enough to suppress the variant for the whole repository; without it the
  // safetensors would again add up to one of 300 bytes.
  mixed.push_back({"m-Q4_0.gguf", 3});
  mixed.push_back({"w-8bit.mlx", 4});
  EXPECT_THAT(collect_quant_variants(detail_of(mixed, R"("library_name":"MLX_LM")"), "owner/model-4bit"),
              ElementsAre(variant("m-Q4_0.gguf", "Q4_0", 3, "GGUF"), variant("w-8bit.mlx", "8BIT", 4, "MLX")));
  // Not an MLX repository: safetensors alone make nothing.
  EXPECT_THAT(collect_quant_variants(detail_of(weights, R"("library_name":"transformers")"), "owner/model-4bit"),
              IsEmpty());
}

TEST(HfVariants, MlxLabelsFromNames) {
  const struct {
    const char* name;
    std::optional<std::string> label;
  } cases[] = {
      {"Tiny-4bit", "4BIT"}, {"Tiny-5-Bit", "5BIT"}, {"tiny-6bit", "6BIT"}, {"TINY-8-BIT", "8BIT"},
      {"tiny-bf16", "BF16"}, {"tiny-fp16", "FP16"},  {"tiny-f16", "FP16"},  {"tiny-FP32", "FP32"},
      {"tiny-f32", "FP32"},  {"tiny", std::nullopt}, {"4bit-bf16", "4BIT"},
  };
  // One label is returned even where two would fit: "4bit-bf16" gives the bit width. "tiny-bf16"
  // also contains "f16", so the longer form has to be recognised before the shorter one, or it
  // would be labelled FP16.
  for (const auto& c : cases) EXPECT_EQ(mlx_quant_from_name(c.name), c.label) << c.name;
}

// Leading white space, U+3000 included, is skipped first, and blank text counts as an error. A
// JSON object counts only if it has an "error" or "message" key. The HTML openings are compared
// with their case, so "<!doctype html>" and "<HTML>" pass as a README.
TEST(HfReadme, ErrorLikeContent) {
  const struct {
    const char* text;
    bool error_like;
  } cases[] = {
      {"", true},
      {" \n\t\u3000", true},
      {R"({"error":"Repository not found"})", true},
      {R"( {"message":"x"})", true},
      {"<!DOCTYPE html><p>", true},
      {"\n<html><body>", true},
      {"<!doctype html>", false},
      {"<HTML>", false},
      {R"({"a":1})", false},
      {"# Title\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_error_like_content(c.text), c.error_like) << c.text;
}

TEST(HfModelCard, CardDataReadsLeniently) {
  // The two empty outcomes differ: no value means cardData was not an object, while an empty
  // string means it was one but held no usable language or tags.
  const struct {
    const char* card;  // the value of cardData
    std::optional<std::string> model_card;
  } cases[] = {
      {R"({"language":"en"})", "Languages: en"},
      {R"({"language":["en","fr"]})", "Languages: en, fr"},
      {R"({"language":["en","fr"],"tags":["chat"]})", "Languages: en, fr\nTags: chat"},
      {R"({"tags":"chat","license":"mit"})", "Tags: chat"},
      {R"({})", ""},
      {R"({"language":5,"tags":[1,"x"],"license":["mit"]})", ""},
      {R"({"language":null})", ""},
      {R"("a card")", std::nullopt},
      {R"([1,2])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    const HfModelDetail d = detail_of({}, std::string(R"("cardData":)") + c.card);
    // Both fields accept a string or a list of strings. A list with any other element is ignored
    // as a whole, so [1,"x"] does not give "x".
    const std::optional<std::string> text = d.card_data ? std::optional(model_card_text(*d.card_data)) : std::nullopt;
    EXPECT_EQ(text, c.model_card) << c.card;
  }
  // The licence is read from the card but never becomes part of its text.
  EXPECT_EQ(detail_of({}, R"("cardData":{"license":"mit"})").card_data->license, "mit");

  // Everything else keeps its type.
  for (const char* bad : {R"({"tags":null})", R"({"tags":"x"})", R"({"downloads":-1})", R"({"siblings":[{"size":1}]})",
                          R"({"siblings":[{"rfilename":"a","size":"1"}]})", R"([])"}) {
    // Outside cardData a wrong type fails the whole detail. That covers a null or a plain string
    // for tags, a negative count, a sibling without a file name, a size given as text and an array
    // at the top.
    support::Result<HfModelDetail> d = read_model_detail(bad);
    // The error is read on the next line and exists only when reading failed, so a success has to
    // end the test.
    ASSERT_FALSE(d) << bad;
    EXPECT_THAT(d.error(), StartsWith("error decoding response body: ")) << bad;
  }
}

// Runs the details handler directly on a runtime, with a fake Hub as its endpoint. The runtime is
// stopped in TearDown while the hub still exists, so no request is left running against a
// destroyed peer.
class HfDetails : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  void TearDown() override { rt.stop(); }

  // Only a 200 is parsed. Any other body is plain text and comes back as a JSON string, so a test
  // can compare it directly with the expected message. A wrong status is recorded without ending
  // the test.
  ordered_json get(const std::string& target, int expected_status = 200) {
    // The first endpoint is the fake Hub, the only one these tests expect requests on.
    web::Response r = rt.block_on(api::details_routes::details_with(Endpoints{hub.url(), "https://site.test"},
                                                                    web::Request::make("GET", target)));
    EXPECT_EQ(r.status, expected_status) << target << ": " << r.body;
    if (r.status != 200) return ordered_json(r.body);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    return ordered_json::parse(r.body);
  }

  // Lists every request since the start or the last reset, in order of arrival, so tests can check
  // what was asked and also what was not.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const RecordedRequest& r : hub.peer().requests()) out.push_back(r.path);
    return out;
  }

  FakeHub hub;
  runtime::Runtime rt;
};

TEST_F(HfDetails, ACompanionGgufRepositorySuppliesTheVariants) {
  // Safetensors without an MLX mark make no variant, and that empty result is what starts the
  // search for a companion repository.
  hub.serve_detail("owner/model",
                   Reply::json(200, FakeHub::detail({{"model.safetensors", 1000}, {"README.md", 5}},
                                                    R"("downloads":100,"likes":3,"tags":["transformers"],)"
                                                    R"("pipeline_tag":"text-generation")")));
  hub.serve_detail("owner/model-GGUF",
                   Reply::json(200, FakeHub::detail({{"m-Q8_0.gguf", 800}, {"m-Q4_K_M.gguf", 400}},
                                                    R"("downloads":7,"tags":["gguf","chat"],"library_name":"gguf",)"
                                                    R"("cardData":{"license":"apache-2.0","language":"en"})")));
  hub.serve_readme("owner/model", Reply::text(200, "\n# Model\n\n"));
  // The page lists the model itself as well; it must not turn up among its own related models.
  hub.serve_pages({FakeHub::page({{"owner/model", 100, {"gguf"}}, {"owner/other-GGUF", 5, {"gguf"}}})});

  const ordered_json reply = get("/api/models/details?source=huggingface&id=owner/model");
  EXPECT_EQ(keys_of(reply),
            (std::vector<std::string>{"id", "source", "name", "description", "tags", "downloads", "license",
                                      "pipeline_tag", "url", "model_card", "pulls", "formats", "readme_md",
                                      "quant_variants", "likes", "related_models", "pull_repo_id"}));
  EXPECT_EQ(reply["id"], "hf:owner/model");
  EXPECT_EQ(reply["source"], "huggingface");
  EXPECT_EQ(reply["name"], "owner/model");
  // Id, name, url and README stay those of the repository that was asked for, whatever the
  // companion supplies.
  EXPECT_EQ(reply["url"], hub.url() + "/owner/model");
  EXPECT_EQ(reply["pull_repo_id"], "owner/model-GGUF");
  // The companion's detail replaces the first one for these fields: 7 and not 100.
  EXPECT_EQ(reply["downloads"], 7);
  EXPECT_EQ(reply["pulls"], 7);
  // There is no falling back field by field: the companion has no likes, so the first repository's
  // 3 is not used.
  EXPECT_EQ(reply["likes"], nullptr);
  EXPECT_EQ(reply["tags"], ordered_json({"gguf", "chat"}));
  EXPECT_EQ(reply["formats"], ordered_json({"GGUF"}));
  EXPECT_EQ(reply["license"], "apache-2.0");
  EXPECT_EQ(reply["model_card"], "Languages: en");
  EXPECT_EQ(reply["description"], nullptr);
  EXPECT_EQ(reply["readme_md"], "\n# Model\n\n");
  // Each variant carries the companion's id, since a pull has to go to the repository that really
  // holds the file.
  EXPECT_EQ(reply["quant_variants"],
            ordered_json::parse(R"([{"filename":"m-Q4_K_M.gguf","quant":"Q4_K_M","size_bytes":400,"format":"GGUF",)"
                                R"("repo_id":"owner/model-GGUF"},{"filename":"m-Q8_0.gguf","quant":"Q8_0",)"
                                R"("size_bytes":800,"format":"GGUF","repo_id":"owner/model-GGUF"}])"));
  ASSERT_EQ(reply["related_models"].size(), 1u);
  EXPECT_EQ(reply["related_models"][0]["id"], "hf:owner/other-GGUF");

  // The Hub is asked one thing after the other, in this order; "-gguf" is never tried.
  EXPECT_THAT(paths(), ElementsAre("/api/models/owner/model", "/api/models/owner/model-GGUF",
                                   "/api/models/owner/model-GGUF", "/owner/model/raw/main/README.md", "/api/models"));
  // The Hub includes file sizes only when asked for blobs, and without them size_bytes would stay
  // empty.
  for (const RecordedRequest& r : hub.detail_requests()) {
    EXPECT_EQ(r.query, "blobs=true");
    EXPECT_THAT(r.header("User-Agent").value_or(""), StartsWith("Lumivane/"));
  }
  // Twelve rows are requested although at most five related models are returned, which leaves room
  // for those that are dropped.
  EXPECT_EQ(hub.model_requests().at(0).query, "author=owner&limit=12&full=false");

  // Both prefixes are removed before anything else happens, so the whole reply has to be equal,
  // its id included.
  for (const char* id : {"hf:owner/model", "huggingface/owner/model"})
    EXPECT_EQ(get(std::string("/api/models/details?source=huggingface&id=") + id), reply) << id;
}

TEST_F(HfDetails, FailuresAnswer502OrTheQueryRejection) {
  hub.serve_detail("owner/bad", Reply::json(200, R"({"tags":null})"));
  hub.serve_detail("owner/gated", Reply::json(401, R"({"error":"Invalid username or password."})"));
  // A query that cannot be read gives 400. Whatever goes wrong after that gives 502, be it an
  // unknown source, an unusable id or a failed answer from the Hub. The source is compared with
  // its case. A prefix is removed before the id is checked, so the message for "hf:./b" names
  // "./b".
  const struct {
    const char* query;
    int status;
    const char* body;
  } cases[] = {
      {"source=huggingface&id=nope/nope", 502, "HuggingFace details failed: 404 Not Found"},
      {"source=huggingface&id=owner/gated", 502, "HuggingFace details failed: 401 Unauthorized"},
      {"source=HuggingFace&id=owner/model", 502, "Unsupported source: HuggingFace"},
      {"source=lmstudio&id=owner/model", 502, "Unsupported source: lmstudio"},
      {"source=huggingface", 400, "Failed to deserialize query string: missing field `id`"},
      {"id=owner/model", 400, "Failed to deserialize query string: missing field `source`"},
      {"source=huggingface&id=a&id=b", 400, "Failed to deserialize query string: duplicate field `id`"},
      {"source=huggingface&id=a/..", 502, "Invalid repository id: a/.."},
      {"source=huggingface&id=hf:./b", 502, "Invalid repository id: ./b"},
      {"source=huggingface&id=a//b", 502, "Invalid repository id: a//b"},
      {"source=huggingface&id=", 502, "Invalid repository id: "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get(std::string("/api/models/details?") + c.query, c.status), c.body) << c.query;
  EXPECT_THAT(get("/api/models/details?source=huggingface&id=owner/bad", 502).get<std::string>(),
              StartsWith("error decoding response body: invalid type: null, expected a sequence"));
  // The invalid ids were never requested.
  for (const std::string& p : paths())
    EXPECT_THAT(p, ::testing::AnyOf("/api/models/nope/nope", "/api/models/owner/gated", "/api/models/owner/bad"));
}

TEST_F(HfDetails, IdsTravelAsEncodedPathSegments) {
  // The query's "%3F" is decoded once into "a/b?x", and the id is then encoded again for the path.
  // Without that second step the Hub would see a query starting at the question mark.
  hub.serve_detail("a/b%3Fx", Reply::json(200, FakeHub::detail({{"m-Q4_0.gguf", 1}})));
  hub.serve_detail("HF%3Aowner/repo", Reply::json(200, FakeHub::detail({{"m-Q4_0.gguf", 1}})));
  hub.serve_pages({"[]"});

  ordered_json reply = get("/api/models/details?source=huggingface&id=a/b%3Fx");
  // The reply shows the decoded id; the encoded form exists only in request paths.
  EXPECT_EQ(reply["id"], "hf:a/b?x");
  EXPECT_EQ(reply["quant_variants"][0]["repo_id"], "a/b?x");
  EXPECT_THAT(paths(), ElementsAre("/api/models/a/b%3Fx", "/a/b%3Fx/raw/main/README.md", "/api/models"));

  // Only a lower-case "hf:" is a prefix.
  reply = get("/api/models/details?source=huggingface&id=HF:owner/repo");
  // As the upper-case prefix is part of the id, the reply's own "hf:" is added in front of it.
  EXPECT_EQ(reply["id"], "hf:HF:owner/repo");
  EXPECT_EQ(hub.detail_requests().back().path, "/api/models/HF%3Aowner/repo");
}

TEST_F(HfDetails, SiblingsAreFetchedInOrderAndMerged) {
  hub.serve_detail("o/r", Reply::json(200, FakeHub::detail({{"r-Q8_0.gguf", 8}})));
  hub.serve_detail("b", Reply::json(200, FakeHub::detail({{"b-Q4_0.gguf", 4}})));
  hub.serve_detail("c", Reply::json(200, FakeHub::detail({{"README.md", 1}})));
  hub.serve_pages({"[]"});
  // Has to exist before the request, or the warning about "a" would be missed.
  support::LogCapture logs;

  // " a " fails, "" is dropped, "hf:O/R" is the repository itself, "b" gives a variant, "c" none.
  const ordered_json reply = get("/api/models/details?source=huggingface&id=o/r&siblings=%20a%20,%20,hf:O/R,b,c,");
  // The siblings are asked after the repository itself and before the README, in the order given.
  // The repository's own id is recognised regardless of case, so "hf:O/R" causes no second
  // request.
  EXPECT_THAT(paths(), ElementsAre("/api/models/o/r", "/api/models/a", "/api/models/b", "/api/models/c",
                                   "/o/r/raw/main/README.md", "/api/models"));
  EXPECT_TRUE(logs.contains(support::LogLevel::Warn,
                            "HF sibling details failed for a: HuggingFace details failed: 404 Not Found"));
  // A failed sibling costs only its own variants. The rest are merged and ordered by quantisation,
  // so b's Q4_0 comes before the repository's own Q8_0.
  EXPECT_EQ(reply["quant_variants"],
            ordered_json::parse(
                R"([{"filename":"b-Q4_0.gguf","quant":"Q4_0","size_bytes":4,"format":"GGUF","repo_id":"b"},)"
                R"({"filename":"r-Q8_0.gguf","quant":"Q8_0","size_bytes":8,"format":"GGUF","repo_id":"o/r"}])"));
  // Stays null because the repository has variants of its own and no companion was needed.
  EXPECT_EQ(reply["pull_repo_id"], nullptr);
}

TEST_F(HfDetails, AtMostTenSiblingsAreTaken) {
  hub.serve_detail("o/r", Reply::json(200, FakeHub::detail({{"r-Q8_0.gguf", 8}})));
  hub.serve_pages({"[]"});
  std::string siblings = "o/s0";
  // Gives twelve ids, o/s0 to o/s11. The first ten are fetched, up to o/s9, and the other two
  // share one warning that names the first of them.
  for (int i = 1; i < 12; ++i) siblings += ",o/s" + std::to_string(i);
  support::LogCapture logs;
  get("/api/models/details?source=huggingface&id=o/r&siblings=" + siblings);
  // One request for the repository and ten for the siblings; README and author page are not detail
  // requests.
  EXPECT_EQ(hub.detail_requests().size(), 1u + 10u);
  EXPECT_EQ(hub.detail_requests().back().path, "/api/models/o/s9");
  EXPECT_TRUE(logs.contains(support::LogLevel::Warn,
                            "HF sibling details failed for o/s10: not fetched: at most 10 sibling repositories are "
                            "fetched (2 skipped)"));

  // An id that cannot be requested takes its place among the ten, with its WARN line.
  hub.peer().reset();
  // The reset also drops the prepared answers, so the repository has to be served again.
  hub.serve_detail("o/r", Reply::json(200, FakeHub::detail({{"r-Q8_0.gguf", 8}})));
  // Keeps the warnings of the first half out of the checks below.
  logs.clear();
  get("/api/models/details?source=huggingface&id=o/r&siblings=x/..,o/a,o/a/.,o/b");
  // The repository, o/a and o/b. The two unusable ids end in a warning and do not stop the ids
  // after them.
  EXPECT_EQ(hub.detail_requests().size(), 3u);
  EXPECT_TRUE(
      logs.contains(support::LogLevel::Warn, "HF sibling details failed for x/..: Invalid repository id: x/.."));
  EXPECT_TRUE(
      logs.contains(support::LogLevel::Warn, "HF sibling details failed for o/a/.: Invalid repository id: o/a/."));
}

TEST_F(HfDetails, CompanionsAreTriedInTurn) {
  // "-GGUF" exists without variants, "-gguf" holds them.
  hub.serve_detail("o/m", Reply::json(200, FakeHub::detail({})));
  // Holds no weight file, so finding this repository is not enough and the search has to go on to
  // the next spelling.
  hub.serve_detail("o/m-GGUF", Reply::json(200, FakeHub::detail({{"README.md", 1}})));
  hub.serve_detail("o/m-gguf", Reply::json(200, FakeHub::detail({{"m-Q4_0.gguf", 4}})));
  hub.serve_pages({"[]"});
  EXPECT_EQ(get("/api/models/details?source=huggingface&id=o/m")["pull_repo_id"], "o/m-gguf");
  // Each companion that exists costs two requests, one to see whether it is there and one to read
  // it. Together with the repository, the README and the author page that makes seven.
  EXPECT_THAT(paths(),
              ElementsAre("/api/models/o/m", "/api/models/o/m-GGUF", "/api/models/o/m-GGUF", "/api/models/o/m-gguf",
                          "/api/models/o/m-gguf", "/o/m/raw/main/README.md", "/api/models"));

  // An id naming GGUF tries no companion.
  hub.peer().reset();
  // The check looks for "gguf" anywhere in the id and in any case, not just at its end.
  hub.serve_detail("o/m-Gguf-x", Reply::json(200, FakeHub::detail({})));
  const ordered_json reply = get("/api/models/details?source=huggingface&id=o/m-Gguf-x");
  EXPECT_EQ(reply["pull_repo_id"], nullptr);
  // Having no variants is a valid answer: an empty list with status 200, not an error.
  EXPECT_EQ(reply["quant_variants"], ordered_json::array());
  EXPECT_EQ(hub.detail_requests().size(), 1u);

  // A companion that exists but fails its second fetch fails the request.
  hub.peer().reset();
  hub.serve_detail("o/m", Reply::json(200, FakeHub::detail({})));
  // Atomic because the fake peer runs the handler, and that need not be on the test's thread.
  std::atomic<int> calls{0};
  hub.peer().on("GET", "/api/models/o/m-GGUF").handle([&](const RecordedRequest&) {
    // The first call answers the check for existence, the second the actual read. Once a companion
    // has been found, its failure is reported and not skipped.
    return ++calls == 1 ? Reply::json(200, FakeHub::detail({})) : Reply::text(500, "");
  });
  EXPECT_EQ(get("/api/models/details?source=huggingface&id=o/m", 502),
            "HuggingFace details failed: 500 Internal Server Error");
}

TEST_F(HfDetails, ReadmeAndRelatedModels) {
  hub.serve_detail("tiny", Reply::json(200, FakeHub::detail({{"m-Q4_0.gguf", 1}}, R"("likes":4)")));
  std::vector<FakeHub::Model> page = {{"tiny", 1, {"gguf"}}, {"tiny/plain", 1, {"transformers"}}};
  // Seven candidates, more than the five that are returned, so the limit shows as m5 and m6
  // missing. The two rows before them must not appear: the model itself and one with no sign of
  // GGUF.
  for (int i = 0; i < 7; ++i) page.push_back({"tiny/m" + std::to_string(i) + "-GGUF", 1});
  hub.serve_pages({FakeHub::page(page)});
  const struct {
    Reply readme;
    ordered_json expected;
  } cases[] = {
      {Reply::text(200, "<!DOCTYPE html><p>"), nullptr},
      {Reply::text(200, "<!doctype html><p>"), "<!doctype html><p>"},
      {Reply::json(200, R"({"error":"Entry not found"})"), nullptr},
      {Reply::text(404, "# not this"), nullptr},
      {Reply::text(200, " \n"), nullptr},
  };
  // Only the README changes from pass to pass, so everything else in the reply has to stay the
  // same. An unusable README gives null and never fails the request.
  for (const auto& c : cases) {
    hub.serve_readme("tiny", c.readme);
    const ordered_json reply = get("/api/models/details?source=huggingface&id=tiny");
    EXPECT_EQ(reply["readme_md"], c.expected) << c.readme.body;
    // The detail has no downloads, so pulls falls back to the likes.
    EXPECT_EQ(reply["pulls"], 4);
    std::vector<std::string> related;
    for (const auto& row : reply["related_models"]) related.push_back(row["id"]);
    EXPECT_THAT(related, ElementsAre("hf:tiny/m0-GGUF", "hf:tiny/m1-GGUF", "hf:tiny/m2-GGUF", "hf:tiny/m3-GGUF",
                                     "hf:tiny/m4-GGUF"));
  }
  // An id without an owner is used whole as the author.
  EXPECT_EQ(hub.model_requests().back().query, "author=tiny&limit=12&full=false");

  // A failing author page gives no related models.
  hub.on_page(0, Reply::text(500, "down"));
  // The page answers 500 here, yet get still expects a 200: related models are an extra whose
  // failure must not cost the caller the details.
  EXPECT_EQ(get("/api/models/details?source=huggingface&id=tiny")["related_models"], ordered_json::array());
}

// ---- through the real server ---------------------------------------------------------------

class DetailsRoute : public api::testing::ServerTest {};

// Repeats two failures through a running server, to check what the direct calls above do not: the
// routing and the content type. Both are turned down on the query alone, so no Hub has to be
// prepared.
TEST_F(DetailsRoute, FailuresArePlainText) {
  start_server();
  auto r = get("/api/models/details?source=lmstudio&id=owner/model");
  // The response is dereferenced below, so a request that got no answer has to end the test.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_THAT(r->header("content-type").value_or(""), StartsWith("text/plain"));
  EXPECT_EQ(r->body, "Unsupported source: lmstudio");
  r = get("/api/models/details?source=huggingface");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "Failed to deserialize query string: missing field `id`");
}

}  // namespace
}  // namespace lumivane::registry::hf_details
