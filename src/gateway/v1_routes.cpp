/*
 * Builds the route table of the gateway's /v1 API and answers the root and the merged model list.
 * For the list, the settings are first turned into plain source records, each record becomes one
 * fetch coroutine, and the results are joined into a single array. The fetches share nothing but a
 * client and one timestamp, and each reports failure as an empty list, so one provider that is
 * down cannot spoil the others' entries.
 */
#include "gateway/v1_routes.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "adapters/custom/custom.hpp"
#include "adapters/lmstudio/lmstudio.hpp"
#include "gateway/chat.hpp"
#include "gateway/openai_contract.hpp"
#include "gateway/routing.hpp"
#include "json/writer.hpp"
#include "runtime/when_all.hpp"
#include "support/time.hpp"
#include "web/extract.hpp"

namespace lumivane::gateway::v1_routes {

// ---- Router, root and model list ----

namespace {

namespace asio = boost::asio;

constexpr std::string_view kRootBody = R"({"models":"/v1/models","object":"lumivane.bridge","status":"ok"})";

using Entries = std::vector<nlohmann::json>;

// One model source of the list: where to ask and how to label what it lists.
struct ModelSource {
  std::string url;
  http::Headers headers;
  // Joined to the model id with nothing in between, so it must bring its own trailing slash.
  std::string id_prefix;
  std::string owned_by;
};

// The order of the pushes is the order of the final list. Each record owns its strings, so the
// result may outlive `settings`.
std::vector<ModelSource> model_sources(const config::Settings& settings) {
  std::vector<ModelSource> sources;
  if (settings.ollama_enabled) {
    // Without the trim, a base URL ending in a slash would give "//v1/models".
    sources.push_back(
        {adapters::custom::trim_trailing_slashes(settings.ollama_url) + "/v1/models", {}, "ollama/", "ollama"});
  }
  if (settings.lmstudio_enabled) {
    sources.push_back({adapters::custom::trim_trailing_slashes(settings.lmstudio_url) + "/v1/models",
                       adapters::lmstudio::auth_headers(settings), "lmstudio/", "lmstudio"});
  }
  for (const auto& p : settings.custom_providers) {
    if (!p.enabled) continue;
    // The id is built from p.id and only the label from p.name: model "m" of provider "p1" is
    // listed as "custom/p1/m".
    sources.push_back({routing::endpoints::models_url(adapters::custom::openai_root(p.url, p.api_type)),
                       routing::custom_auth(p.token), "custom/" + p.id + "/", p.name});
  }
  return sources;
}

}  // namespace

// The parameters are taken by value because an Asio awaitable runs only once awaited, when the
// caller's source records are already destroyed.
asio::awaitable<std::vector<nlohmann::json>> fetch_openai_models(http::Client client, std::string url,
                                                                 http::Headers headers, std::string id_prefix,
                                                                 std::string owned_by, std::int64_t created) {
  Entries entries;
  http::Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  http::Result<http::StreamResponse> response = co_await client.stream(std::move(request));
  if (!response || !response->is_success()) co_return entries;
  const int status = response->status();
  // A body that breaks off midway counts as a failure too, so a partial list is not passed on.
  http::Result<std::string> body = co_await response->read_all();
  if (!body) co_return entries;

  const std::vector<std::string> ids = routing::endpoints::model_ids(status, *body);
  entries.reserve(ids.size());
  for (const std::string& upstream_id : ids) {
    nlohmann::json entry = nlohmann::json::object();
    entry["created"] = created;
    entry["id"] = id_prefix + upstream_id;
    entry["object"] = "model";
    entry["owned_by"] = owned_by;
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

asio::awaitable<web::Response> bridge_root(web::Request) { co_return web::Response::json(200, std::string(kRootBody)); }

asio::awaitable<web::Response> list_models(state::SharedState state, web::Request request) {
  const http::Client client = routing::http_client();
  // Taken once so that all entries of an answer agree; it is the time of this request, not the age
  // of a model.
  const std::int64_t created = support::unix_seconds_now();

  // Every source at once; the lists come back in the order of the sources.
  std::vector<asio::awaitable<Entries>> fetches;
  for (ModelSource& source : model_sources(state->settings.live())) {
    fetches.push_back(fetch_openai_models(client, std::move(source.url), std::move(source.headers),
                                          std::move(source.id_prefix), std::move(source.owned_by), created));
  }
  std::vector<Entries> lists = co_await runtime::when_all(std::move(fetches));

  // Starts as an array, so with no source enabled the answer holds [] and not null.
  nlohmann::json data = nlohmann::json::array();
  for (Entries& list : lists)
    for (nlohmann::json& entry : list) data.push_back(std::move(entry));
  nlohmann::json reply = nlohmann::json::object();
  reply["data"] = std::move(data);
  reply["object"] = "list";
  co_return web::Response::json(200, json::dump(reply));
}

web::Router router(state::SharedState state) {
  web::Router r;
  r.get("/v1", bridge_root)
      .get("/v1/", bridge_root)
      .get("/v1/models", web::bind(state, list_models))
      .post("/v1/chat/completions", web::bind(state, chat::chat_completions))
      .post("/v1/embeddings", web::bind(state, embeddings))
      .post("/v1/rerank", web::bind(state, rerank));
  r.route_layer(openai_contract::normalize_layer());
  return r;
}

}  // namespace lumivane::gateway::v1_routes
