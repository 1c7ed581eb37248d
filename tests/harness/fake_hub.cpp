/*
 * Builds Hub-style JSON and serves it through a FakePeer. The constructor routes the model list to
 * answer(), which picks the body, scripted reply and Link header by the page number in the query,
 * while repository records and READMEs become separate peer routes. The page script is guarded by
 * mu_, because a test may change it while a connection thread of the peer reads it.
 */
#include "harness/fake_hub.hpp"

#include <nlohmann/json.hpp>

namespace lumivane::testing {

FakeHub::FakeHub() {
  peer_.on("GET", "/api/models").handle([this](const RecordedRequest& req) { return answer(req); });
}

std::string FakeHub::page(const std::vector<Model>& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Model& m : models) {
    nlohmann::ordered_json o;
    o["id"] = m.id;
    if (m.likes) o["likes"] = *m.likes;
    if (m.downloads) o["downloads"] = *m.downloads;
    o["tags"] = m.tags;
    if (m.pipeline_tag) o["pipeline_tag"] = *m.pipeline_tag;
    if (m.library_name) o["library_name"] = *m.library_name;
    if (m.last_modified) o["lastModified"] = *m.last_modified;
    list.push_back(std::move(o));
  }
  return list.dump();
}

std::string FakeHub::numbered_page(int first, int count, const std::string& owner) {
  std::vector<Model> models;
  // With first 3 and count 2 this gives m3 with 99997 downloads and m4 with 99996, so the counts
  // keep falling across consecutive pages.
  for (int i = first; i < first + count; ++i)
    models.push_back({owner + "/m" + std::to_string(i) + "-GGUF", static_cast<std::uint64_t>(100000 - i), {"gguf"}});
  return page(models);
}

void FakeHub::serve_pages(std::vector<std::string> bodies) {
  std::lock_guard lock(mu_);
  // The new Script also drops earlier replies and links, so on_page and link_page are called after
  // this.
  script_ = Script{std::move(bodies), {}, {}};
}

void FakeHub::on_page(std::size_t k, Reply reply) {
  std::lock_guard lock(mu_);
  script_.replies[k] = std::move(reply);
}

void FakeHub::link_page(std::size_t k, std::string link) {
  std::lock_guard lock(mu_);
  script_.links[k] = std::move(link);
}

std::vector<RecordedRequest> FakeHub::model_requests() const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : peer_.requests())
    if (r.path == "/api/models") out.push_back(std::move(r));
  return out;
}

std::string FakeHub::detail(const std::vector<File>& files, const std::string& extra) {
  // The braces turn the bare members into an object: an empty extra gives {}, and malformed
  // members make the parse throw.
  nlohmann::ordered_json o = nlohmann::ordered_json::parse("{" + extra + "}");
  nlohmann::ordered_json siblings = nlohmann::ordered_json::array();
  for (const File& f : files) {
    nlohmann::ordered_json file;
    file["rfilename"] = f.rfilename;
    if (f.size) file["size"] = *f.size;
    siblings.push_back(std::move(file));
  }
  o["siblings"] = std::move(siblings);
  return o.dump();
}

void FakeHub::serve_detail(const std::string& repo_path, Reply reply) {
  peer_.on("GET", "/api/models/" + repo_path).reply(std::move(reply));
}

void FakeHub::serve_readme(const std::string& repo_path, Reply reply) {
  peer_.on("GET", "/" + repo_path + "/raw/main/README.md").reply(std::move(reply));
}

std::vector<RecordedRequest> FakeHub::detail_requests() const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : peer_.requests())
    if (r.path.rfind("/api/models/", 0) == 0) out.push_back(std::move(r));
  return out;
}

Reply FakeHub::answer(const RecordedRequest& req) {
  std::size_t k = 0;
  // Only a query that begins with page= selects a page: page=2 gives 2, while limit=5 or no query
  // gives page 0.
  if (req.query.rfind("page=", 0) == 0) k = std::stoul(req.query.substr(5));
  std::lock_guard lock(mu_);
  // A scripted reply wins over the body and goes out as it is, with no Link header added.
  if (auto it = script_.replies.find(k); it != script_.replies.end()) return it->second;
  if (k >= script_.bodies.size()) return Reply::text(404, "no such page");
  Reply reply = Reply::json(200, script_.bodies[k]);
  std::string link;
  if (auto it = script_.links.find(k); it != script_.links.end()) {
    link = it->second;
  } else if (k + 1 < script_.bodies.size()) {
    // With two bodies, page 0 links to page=1 and page 1 gets no link.
    link = "<" + peer_.url() + "/api/models?page=" + std::to_string(k + 1) + ">; rel=\"next\"";
  }
  if (!link.empty()) reply.headers.emplace_back("Link", link);
  return reply;
}

}  // namespace lumivane::testing
