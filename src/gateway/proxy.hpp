#pragma once
// Pass-through to a provider's OpenAI-compatible API: the request predicates of a chat body,
// the upstream post (compact JSON with sorted keys, the route's headers), the plain
// pass-through of embeddings and rerank, and the two OpenAI-mode chat paths (a streaming
// client's relay, a non-streaming client's forced stream or plain pass-through).
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/routing.hpp"
#include "gateway/stream_task.hpp"
#include "http/client.hpp"
#include "state/app_state.hpp"
#include "web/message.hpp"

namespace lumivane::gateway::proxy {

using routing::ResolvedRoute;

// `tools` present, not null and not an empty array; else `tool_choice` present, not null and
// not exactly the string "none".
bool has_tools(const nlohmann::json& body);
// `audio_config` present and not null; else `modalities` an array with a string other than
// "text" (ASCII case ignored).
bool wants_non_text_output(const nlohmann::json& body);
// `stream` is the JSON value true.
bool stream_flag(const nlohmann::json& body);

// POST `url` (one of routing::endpoints' URLs under the route's OpenAI root) with the route's
// headers, content-type application/json and `body` (routing::endpoints' compact JSON, keys
// sorted), through a new gateway client (routing::http_client). Completes when the answer's
// head has arrived.
boost::asio::awaitable<http::Result<http::StreamResponse>> post_openai(const ResolvedRoute& route, std::string url,
                                                                       std::string body);

// The plain pass-through of `body` to `url`, its `model` the route's: the upstream status, its
// content type (or application/json), and its body: streamed with cache-control no-cache when
// the body's `stream` is true, read whole otherwise (a failure body only as far as the error
// layer keeps it). No upstream header is copied. 502 with the error text when the request
// cannot be sent or the body cannot be read, whatever the status.
boost::asio::awaitable<web::Response> proxy_openai(ResolvedRoute route, std::string url, nlohmann::json body);

// A streaming chat on the pass-through path: posts the body (its `model` already the route's)
// and relays the answer, whatever its status, through relay_openai_stream. 502 (activity
// ended) when the request cannot be sent.
boost::asio::awaitable<web::Response> proxy_openai_stream(state::SharedState state, ResolvedRoute route,
                                                          nlohmann::json body, stream_task::StreamContext ctx);
// The same with the body already written for upstream (`model` the route's).
boost::asio::awaitable<web::Response> proxy_openai_stream_text(state::SharedState state, ResolvedRoute route,
                                                               std::string upstream_body, stream_task::StreamContext ctx);

// A non-streaming chat that asks for audio or other non-text output: the body as it is, the
// answer read whole and passed on as application/json with its status; the activity ends
// before the answer. 502 when the request cannot be sent or a 2xx body breaks off; a failure
// body that breaks off is dropped (upstream_failure_answer).
boost::asio::awaitable<web::Response> proxy_non_text(state::SharedState state, ResolvedRoute route, nlohmann::json body,
                                                     stream_task::StreamContext ctx);

// A non-streaming chat aggregated from a forced stream (`stream` true, `stream_options`
// {"include_usage":true}): collect_openai_stream's completion. A non-2xx answer, or a 2xx one
// that is not an event stream, is passed on with its status as application/json.
boost::asio::awaitable<web::Response> proxy_forced_stream(state::SharedState state, ResolvedRoute route,
                                                          nlohmann::json body, stream_task::StreamContext ctx);

}  // namespace lumivane::gateway::proxy
