#pragma once
// A fake Hugging Face Hub model list on a FakePeer: GET /api/models answers pages of models,
// each with a Link header pointing at the next page, and any page can be scripted to fail.
//
//   FakeHub hub;
//   hub.serve_pages({FakeHub::page({{"acme/a-GGUF", 10}}), FakeHub::page({{"acme/b-GGUF", 5}})});
//   hub.on_page(1, Reply::text(500, "oops"));
//   ... hub.url() ...
//   EXPECT_EQ(hub.model_requests().size(), 2u);
//
// Repository records and READMEs are served per repository:
//
//   hub.serve_detail("acme/m", Reply::json(200, FakeHub::detail({{"m-Q4_0.gguf", 100}}, R"("downloads":5)")));
//   hub.serve_readme("acme/m", Reply::text(200, "# m"));
//
// The first page answers /api/models with any query; page k (from 0) also answers
// /api/models?page=k, and every page but the last carries
// `Link: <{url}/api/models?page=k+1>; rel="next"`.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "harness/fake_peer.hpp"

namespace lumivane::testing {

class FakeHub {
 public:
  // One model of a page: the Hub's short record.
  struct Model {
    std::string id;
    std::optional<std::uint64_t> downloads;
    std::vector<std::string> tags = {};
    std::optional<std::string> pipeline_tag = std::nullopt;
    std::optional<std::string> library_name = std::nullopt;
    std::optional<std::uint64_t> likes = std::nullopt;
    std::optional<std::string> last_modified = std::nullopt;
  };

  FakeHub();

  std::string url() const { return peer_.url(); }
  FakePeer& peer() { return peer_; }

  // A page body: a JSON array of the models' records.
  static std::string page(const std::vector<Model>& models);
  // `count` GGUF models named "{owner}/m{first + i}-GGUF" with falling download counts.
  static std::string numbered_page(int first, int count, const std::string& owner = "acme");

  // Serves `bodies` as consecutive pages (replaces earlier pages and scripted answers).
  void serve_pages(std::vector<std::string> bodies);
  // Page k answers `reply` instead of its body.
  void on_page(std::size_t k, Reply reply);
  // Page k carries this Link header value instead of the one to the next page (empty: none).
  void link_page(std::size_t k, std::string link);

  // The requests to /api/models, in order.
  std::vector<RecordedRequest> model_requests() const;

  // One file of a repository record.
  struct File {
    std::string rfilename;
    std::optional<std::uint64_t> size = std::nullopt;
  };
  // A repository record: `extra` members (JSON object members without the braces, such as
  // R"("downloads":5,"tags":["gguf"])"), then the files as `siblings`.
  static std::string detail(const std::vector<File>& files, const std::string& extra = "");
  // GET /api/models/{repo_path} (the path as the client sends it, encoded) answers `reply`.
  void serve_detail(const std::string& repo_path, Reply reply);
  // GET /{repo_path}/raw/main/README.md answers `reply`.
  void serve_readme(const std::string& repo_path, Reply reply);
  // The requests for repository records (paths under /api/models/), in order.
  std::vector<RecordedRequest> detail_requests() const;

 private:
  struct Script {
    std::vector<std::string> bodies;
    std::map<std::size_t, Reply> replies;
    std::map<std::size_t, std::string> links;
  };
  Reply answer(const RecordedRequest& req);

  std::mutex mu_;
  Script script_;
  FakePeer peer_;  // last: stops serving before the script goes
};

}  // namespace lumivane::testing
