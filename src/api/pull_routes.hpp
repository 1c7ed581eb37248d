#pragma once
// The download routes of the model API: POST /api/models/pull starts a download job and
// GET /api/models/pull/{id} answers one job (registry/pull/jobs.hpp).
#include <boost/asio/awaitable.hpp>

#include "registry/pull/jobs.hpp"
#include "state/app_state.hpp"
#include "web/message.hpp"

namespace lumivane::api::pull_routes {

// POST /api/models/pull (body PullRequest): 200 {"job_id":…}, or 502 with the resolution's
// failure as plain text (no job then); an unreadable body gets the framework's rejection.
boost::asio::awaitable<web::Response> start_pull(state::SharedState state, web::Request req);
// The same with the jobs timed by `options`.
boost::asio::awaitable<web::Response> start_pull_with(registry::pull::PullOptions options, state::SharedState state,
                                                      web::Request req);

// GET /api/models/pull/{id}: 200 with the job's JSON, or 404 with an empty body.
boost::asio::awaitable<web::Response> pull_status(state::SharedState state, web::Request req);

}  // namespace lumivane::api::pull_routes
