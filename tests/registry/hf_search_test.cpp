// The Hub side of the search: the model record, rows, the browse filter, Link headers and the
// page request against a fake Hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/fake_hub.hpp"
#include "harness/fake_peer.hpp"
#include "json/reader.hpp"
#include "registry/hf_search.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::registry::hf_search {
namespace {

using lumivane::testing::FakeHub;
using lumivane::testing::FakePeer;
using lumivane::testing::Reply;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const Endpoints kEndpoints{"https://hub.test", "https://site.test"};

HfModel model(std::string id, std::optional<std::uint64_t> downloads = std::nullopt, std::vector<std::string> tags = {},
              std::optional<std::string> library = std::nullopt, std::optional<std::string> pipeline = std::nullopt) {
  HfModel m;
  m.id = std::move(id);
  m.downloads = downloads;
  m.tags = std::move(tags);
  m.library_name = std::move(library);
  m.pipeline_tag = std::move(pipeline);
  return m;
}

TEST(HfModelRecord, ReadsTheHubsShortRecords) {
  auto models = json::read_text<std::vector<HfModel>>(
      R"([{"id":"a/b","likes":null,"downloads":18446744073709551615,"tags":["x"],"pipeline_tag":"text-generation",)"
      R"("library_name":"gguf","lastModified":"2024-05-01T10:00:00.000Z","createdAt":"ignored"},{"id":"c/d"}])");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_FALSE(models[0].likes);
  EXPECT_EQ(models[0].downloads, UINT64_MAX);
  EXPECT_EQ(models[0].last_modified, "2024-05-01T10:00:00.000Z");
  EXPECT_THAT(models[1].tags, IsEmpty());

  // A page with one bad record fails as a whole.
  for (const char* bad : {R"([{"id":"a/b"},{"likes":1}])", R"([{"id":"a/b","tags":null}])",
                          R"([{"id":"a/b","downloads":1.5}])", R"([{"id":"a/b","downloads":-1}])", R"({"id":"a/b"})"})
    EXPECT_THROW(json::read_text<std::vector<HfModel>>(bad), json::ReadError) << bad;
}

TEST(HfRows, MapTheHubsModels) {
  const SearchResult gguf = hf_model_to_search_result(model("acme/Tiny-7B-GGUF", 1000), kEndpoints);
  EXPECT_EQ(gguf.id, "hf:acme/Tiny-7B-GGUF");
  EXPECT_EQ(gguf.name, "acme/Tiny-7B-GGUF");
  EXPECT_EQ(gguf.source, "huggingface");
  EXPECT_THAT(gguf.pullable_via, ElementsAre("lmstudio", "ollama"));
  EXPECT_EQ(gguf.pull_name, "hf.co/acme/Tiny-7B-GGUF");
  EXPECT_EQ(gguf.size_text, "7B");
  EXPECT_EQ(gguf.url, "https://hub.test/acme/Tiny-7B-GGUF");
  EXPECT_EQ(gguf.pulls, 1000u);
  EXPECT_EQ(gguf.downloads, 1000u);
  EXPECT_FALSE(gguf.official);
  EXPECT_FALSE(gguf.size_bytes);
  EXPECT_FALSE(gguf.license);

  const HfModel transformers = model("qwen/Tiny-7B-Instruct", 900000, {"transformers", "safetensors"}, "transformers");
  const SearchResult plain = hf_model_to_search_result(transformers, kEndpoints);
  EXPECT_THAT(plain.pullable_via, IsEmpty());
  EXPECT_FALSE(plain.official);  // an official owner, but nothing LM Studio can pull
  EXPECT_EQ(plain.pull_name, "qwen/Tiny-7B-Instruct");
  EXPECT_THAT(plain.formats, ElementsAre("Safetensors", "Transformers"));
  EXPECT_EQ(plain.architecture, "qwen");
  EXPECT_FALSE(is_popular_browse_candidate(transformers));

  const SearchResult mlx = hf_model_to_search_result(model("acme-mlx/Tiny-3B-Instruct-4bit", 600000), kEndpoints);
  EXPECT_THAT(mlx.pullable_via, ElementsAre("lmstudio"));
  EXPECT_TRUE(mlx.official);  // by popularity
  EXPECT_EQ(mlx.pull_name, "acme-mlx/Tiny-3B-Instruct-4bit");
  EXPECT_FALSE(hf_model_to_search_result(model("acme-mlx/Tiny-3B-Instruct-4bit", 499999), kEndpoints).official);
  EXPECT_TRUE(hf_model_to_search_result(model("Meta-Llama/x", 1, {"gguf"}), kEndpoints).official);

  HfModel liked = model("acme/Liked-GGUF");
  liked.likes = 20;
  const SearchResult by_likes = hf_model_to_search_result(liked, kEndpoints);
  EXPECT_EQ(by_likes.pulls, 20u);
  EXPECT_EQ(by_likes.downloads, 20u);
  EXPECT_EQ(by_likes.likes, 20u);

  HfModel tagged = model("acme/Mix-8x7B-v0.1", 5, {"llama", "Q5_K_M", "q8_0"}, "gguf", "text-generation");
  tagged.last_modified = "2024-01-01";
  const SearchResult t = hf_model_to_search_result(tagged, kEndpoints);
  EXPECT_EQ(t.quantization, "Q5_K_M");  // the first tag that names one
  EXPECT_EQ(t.size_text, "8X7B");
  EXPECT_EQ(t.description, "text-generation");
  EXPECT_EQ(t.pipeline_tag, "text-generation");
  EXPECT_EQ(t.architecture, "llama");
  EXPECT_EQ(t.updated_at, "2024-01-01");
  EXPECT_THAT(t.pullable_via, ElementsAre("lmstudio", "ollama"));  // library gguf infers the GGUF format
  EXPECT_EQ(hf_model_to_search_result(model("acme/x-Q4_K_M", 1), kEndpoints).quantization, "Q4_K_M");  // from the id
}

TEST(HfRows, PullableFormatsAndBrowseCandidates) {
  struct Case {
    std::vector<std::string> formats;
    const char* id;
    std::optional<std::string_view> library;
    std::vector<std::string> tags;
    bool pullable;
  };
  const Case cases[] = {
      {{"GGUF"}, "a/b", std::nullopt, {}, true},
      {{"mlx"}, "a/b", std::nullopt, {}, true},
      {{}, "a/B-GGUF", std::nullopt, {}, true},
      {{}, "a/b", "MLX-community", {}, true},
      {{}, "a/b", std::nullopt, {"MLX"}, true},
      {{}, "a/b", std::nullopt, {"mlx-lm"}, false},
      {{}, "a/b", std::nullopt, {"uses-mlx_lm"}, true},
      {{}, "a/b", std::nullopt, {"my-gguf-build"}, true},
      {{"Safetensors"}, "a/b", "transformers", {"text"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(has_pullable_format(c.formats, c.id, c.library, c.tags), c.pullable) << c.id << " " << c.tags.size();

  EXPECT_TRUE(is_popular_browse_candidate(model("a/b-GGUF", 1, {}, std::nullopt, "text-generation")));
  EXPECT_FALSE(is_popular_browse_candidate(model("a/b-GGUF", 1, {}, std::nullopt, "Feature-Extraction")));
  EXPECT_FALSE(is_popular_browse_candidate(model("a/b-GGUF", 1, {}, std::nullopt, "unconditional-image-generation")));

  const std::vector<HfModel> page = {model("a/embed-GGUF", 9, {}, std::nullopt, "Feature-Extraction"),
                                     model("a/chat-GGUF", 8), model("a/plain", 7)};
  EXPECT_EQ(map_hf_page(page, true, kEndpoints).size(), 1u);
  EXPECT_EQ(map_hf_page(page, false, kEndpoints).size(), 3u);

  EXPECT_THAT(gguf_repo_candidates("org/Model-7B"), ElementsAre("org/Model-7B-GGUF", "org/Model-7B-gguf"));
  EXPECT_THAT(gguf_repo_candidates("org/model-gguf"), IsEmpty());
}

TEST(HfLinks, NextAddressOfALinkHeader) {
  struct Case {
    const char* header;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {R"(<https://hub.test/api/models?cursor=abc>; rel="next")", "https://hub.test/api/models?cursor=abc"},
      {R"(<https://hub.test/p1>; rel="prev", <https://hub.test/p3>; rel="next")", "https://hub.test/p3"},
      {R"(<https://hub.test/last>; rel="last")", std::nullopt},
      {"<https://hub.test/n>; rel=next", "https://hub.test/n"},
      {"  <<https://hub.test/n>> ;rel=next", "https://hub.test/n"},
      {"https://hub.test/bare; rel=\"next\"", "https://hub.test/bare"},
      {"", std::nullopt},
      {",,", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hf_next_link(c.header), c.next) << c.header;
}

TEST(HfLinks, OnlyTheHubsOwnOriginIsFollowed) {
  struct Case {
    const char* url;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/models?p=2", true},
      {"HTTP://127.0.0.1:8080", true},
      {"http://127.0.0.1:8081/api/models", false},
      {"https://127.0.0.1:8080/api/models", false},
      {"http://127.0.0.1/api/models", false},
      {"http://127.0.0.1.evil.test:8080/", false},
      {"http://user@127.0.0.1:8080/", false},
      {"http://127.0.0.1:8080@evil.test/", false},
      {"http://127.0.0.1:8080\\@evil.test/", false},
      {"//127.0.0.1:8080/api/models", false},
      {"/api/models?p=2", false},
      {"http://127.0.0.1:/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.url, "http://127.0.0.1:8080"), c.same) << c.url;
  EXPECT_TRUE(same_origin("https://huggingface.co/api/models?cursor=x", "https://HuggingFace.co"));
  EXPECT_TRUE(same_origin("https://huggingface.co:443/x", "https://huggingface.co"));
  EXPECT_TRUE(same_origin("http://[::1]:9/x", "http://[::1]:9"));
  EXPECT_FALSE(same_origin("http://[::1]:9/x", "http://[::2]:9"));
}

TEST(HfQuery, PairsAreFormEncodedInOrder) {
  EXPECT_EQ(encode_query({{"sort", "downloads"}, {"direction", "-1"}, {"limit", "10"}, {"full", "false"}}),
            "sort=downloads&direction=-1&limit=10&full=false");
  EXPECT_EQ(encode_query({{"search", "tiny llama/7b&q=1"}, {"filter", "gguf"}}),
            "search=tiny+llama%2F7b%26q%3D1&filter=gguf");
}

class HfPageRequest : public ::testing::Test {
 protected:
  void SetUp() override { rt.start(); }
  void TearDown() override { rt.stop(); }

  support::Result<HfPage> fetch(Pairs pairs = {{"limit", "10"}}) {
    return rt.block_on(fetch_hf_models_page(hf_http_client(), hub.url(), std::move(pairs)));
  }

  FakeHub hub;
  runtime::Runtime rt;
};

TEST_F(HfPageRequest, ReadsModelsAndTheNextAddress) {
  EXPECT_EQ(hf_http_client().options().total_timeout, REQUEST_TIMEOUT);
  EXPECT_EQ(hf_http_client().options().default_headers.get("User-Agent"), USER_AGENT);
  hub.serve_pages({FakeHub::numbered_page(0, 2), FakeHub::numbered_page(2, 1)});
  auto page = fetch({{"search", "a b"}, {"limit", "10"}});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->models.size(), 2u);
  EXPECT_EQ(page->models[0].id, "acme/m0-GGUF");
  EXPECT_EQ(page->next, hub.url() + "/api/models?page=1");
  const auto sent = hub.model_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/models?search=a+b&limit=10");
  EXPECT_EQ(sent[0].header("user-agent"), std::string(USER_AGENT));

  auto second = rt.block_on(fetch_hf_page_at(hf_http_client(), hub.url(), *page->next));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->models.size(), 1u);
  EXPECT_FALSE(second->next);
  EXPECT_EQ(hub.model_requests().back().header("user-agent"), std::string(USER_AGENT));
}

TEST_F(HfPageRequest, LinksThatCannotBeFollowedCountAsNone) {
  FakePeer elsewhere;
  hub.serve_pages({FakeHub::numbered_page(0, 1)});
  for (std::string link :
       {"<" + elsewhere.url() + "/api/models?page=1>; rel=\"next\"", std::string("</api/models?page=1>; rel=\"next\""),
        "<" + hub.url() + "/api/models?page=1>; rel=\"prev\"", "<" + hub.url() + "/api/models?p=\x01>; rel=\"next\""}) {
    hub.link_page(0, link);
    auto page = fetch();
    ASSERT_TRUE(page) << page.error();
    EXPECT_FALSE(page->next) << link;
  }
  hub.link_page(0, "<" + hub.url() + "/api/models?page=1>;\trel=\"next\"");  // tabs are fine
  EXPECT_TRUE(fetch()->next);
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST_F(HfPageRequest, FailuresGiveTheirTexts) {
  hub.serve_pages({"[]"});
  struct Case {
    Reply reply;
    std::string error;
  };
  const std::string long_body(300, 'x');
  const std::string just_short(199, 'y');
  const Case cases[] = {
      {Reply::json(429, R"({"error":"slow down"})"), "HuggingFace search failed: 429 Too Many Requests"},
      {Reply::text(503, ""), "HuggingFace search failed: 503 Service Unavailable"},
      {Reply::text(500, "oops"), "HuggingFace search failed: 500 Internal Server Error oops"},
      {Reply::text(500, long_body), "HuggingFace search failed: 500 Internal Server Error"},
      {Reply::text(500, std::string(200, 'z')), "HuggingFace search failed: 500 Internal Server Error"},
      {Reply::text(502, just_short), "HuggingFace search failed: 502 Bad Gateway " + just_short},
      // The body as it came: escaping is the log line's business.
      {Reply::text(500, "bad\r\nline\x1b[31m\xc2\x9b"),
       "HuggingFace search failed: 500 Internal Server Error bad\r\nline\x1b[31m\xc2\x9b"},
      {Reply::text(404, "\xff"), "HuggingFace search failed: 404 Not Found \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    hub.on_page(0, c.reply);
    auto page = fetch();
    ASSERT_FALSE(page) << c.error;
    EXPECT_EQ(page.error(), c.error);
  }
}

// A redirect is followed only on the Hub's own origin; one anywhere else is the answer.
TEST_F(HfPageRequest, RedirectsLeaveNotTheHubsOrigin) {
  EXPECT_EQ(hf_http_client().options().redirects, http::Redirects::same_origin);
  FakePeer elsewhere("127.0.0.2");
  elsewhere.on("GET", "/api/models").json(200, FakeHub::numbered_page(0, 1));
  hub.serve_pages({FakeHub::numbered_page(0, 2)});
  const auto redirect = [](std::string location) {
    Reply r = Reply::text(302, "");
    r.headers.emplace_back("Location", std::move(location));
    return r;
  };
  struct Case {
    std::string location;
    std::string error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/api/models", "HuggingFace search failed: 302 Found"},
      {elsewhere.url() + "/api/models", "HuggingFace search failed: 302 Found"},
      {"https://" + hub.url().substr(7) + "/api/models", "HuggingFace search failed: 302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    hub.on_page(0, redirect(c.location));
    auto page = fetch();
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), c.error);
  }
  EXPECT_EQ(elsewhere.requests().size(), 0u);

  // On the Hub's own origin (relative or absolute) it is followed.
  hub.peer().on("GET", "/moved").json(200, FakeHub::numbered_page(5, 1));
  for (std::string location : {std::string("/moved"), hub.url() + "/moved?x=1"}) {
    SCOPED_TRACE(location);
    hub.on_page(0, redirect(location));
    auto page = fetch();
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->models.size(), 1u);
    EXPECT_EQ(page->models[0].id, "acme/m5-GGUF");
  }
}

TEST_F(HfPageRequest, UnreadablePagesFail) {
  hub.serve_pages({R"([{"id":"a/b","tags":null}])"});
  auto page = fetch();
  ASSERT_FALSE(page);
  EXPECT_THAT(page.error(), StartsWith("error decoding response body: invalid type: null, expected a sequence"));

  hub.serve_pages({"not json"});
  EXPECT_THAT(fetch().error(), StartsWith("error decoding response body: "));

  hub.serve_pages({std::string(MAX_PAGE_BYTES + 1, ' ')});
  EXPECT_EQ(fetch().error(), "error decoding response body: longer than 4194304 bytes");

  std::vector<FakeHub::Model> many(MAX_PAGE_MODELS + 1, FakeHub::Model{"a/b", 1});
  hub.serve_pages({FakeHub::page(many)});
  EXPECT_EQ(fetch().error(), "error decoding response body: more than 1000 models in one page");

  hub.peer().on("GET", "/api/models").hangup();
  EXPECT_THAT(fetch().error(), StartsWith("error sending request for url ("));
}

}  // namespace
}  // namespace lumivane::registry::hf_search
