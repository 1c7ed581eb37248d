/*
 * Starts download jobs and answers for their progress. The id that a successful start returns is
 * the key a client later sends to pull_status, which looks it up in the shared state->pull_jobs.
 */
#include "api/pull_routes.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "web/extract.hpp"

namespace lumivane::api::pull_routes {

namespace asio = boost::asio;
namespace pull = registry::pull;

asio::awaitable<web::Response> start_pull_with(pull::PullOptions options, state::SharedState state, web::Request req) {
  auto body = co_await web::json_body<pull::PullRequest>(req);
  if (!body) co_return std::move(body.rejection);
  pull::PullRequest request = std::move(*body);
  // Only the start of the job is awaited for the reply, which carries its id. `state` and
  // `request` are moved from here and must not be used below.
  support::Result<std::string> job_id = co_await pull::start_pull(std::move(state), std::move(request), options);
  if (!job_id) co_return web::Response::text(502, std::move(job_id).error());
  nlohmann::json reply = nlohmann::json::object();
  reply["job_id"] = std::move(*job_id);
  co_return web::Response::json(200, json::dump(reply));
}

asio::awaitable<web::Response> start_pull(state::SharedState state, web::Request req) {
  co_return co_await start_pull_with(pull::PullOptions{}, std::move(state), std::move(req));
}

asio::awaitable<web::Response> pull_status(state::SharedState state, web::Request req) {
  // A request without the parameter goes through the same lookup with an empty id instead of
  // failing on its own.
  const std::string id(req.param("id").value_or(""));
  std::optional<state::PullJob> job = state->pull_jobs.find(id);
  if (!job) co_return web::Response::empty(404);
  co_return web::Response::json(200, json::to_json(*job));
}

}  // namespace lumivane::api::pull_routes
