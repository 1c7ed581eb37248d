#pragma once
// Which provider serves a requested model, and how the gateway reaches it.
//
// `resolve_route` maps the model text of a chat, embedding or rerank request to one upstream
// route (provider, provider-side model name, base URL, headers and OpenAI-compatible root),
// computed from the live settings and the providers' last report; nothing is cached between
// requests. A failure is a status with a plain message that the handler returns as it is (the
// error layer turns it into the OpenAI error object). The route is the one every path of the
// gateway takes: the pass-through proxy, the native chat exchange and the model checks.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "http/client.hpp"
#include "json/event_scan.hpp"
#include "http/headers.hpp"
#include "providers/provider_ref.hpp"
#include "state/app_state.hpp"
#include "state/status.hpp"

namespace lumivane::gateway::routing {

// The upstream route of one /v1 request.
struct ResolvedRoute {
  http::Headers headers;  // empty, or one Authorization header
  providers::ProviderRef provider;
  std::string model;        // the name under which the provider lists the model
  std::string base_url;     // without trailing "/"
  std::string openai_root;  // base_url + "/v1", or base_url alone for an "as_is" custom provider
  bool operator==(const ResolvedRoute&) const = default;
};

// A resolution that cannot produce a route: the status and plain message to answer.
struct RouteFailure {
  int status = 0;
  std::string message;
  bool operator==(const RouteFailure&) const = default;
};

// Where a provider label points.
struct Endpoint {
  std::string base_url;
  http::Headers headers;
  bool operator==(const Endpoint&) const = default;
};

using RouteOutcome = std::variant<ResolvedRoute, RouteFailure>;
using EndpointOutcome = std::variant<Endpoint, RouteFailure>;

inline constexpr std::string_view kCustomFormMessage = "Custom provider model must use custom/{id}/{model}";

// The silence limit of every gateway exchange with a provider: it fails when no byte of the
// answer arrived for this long (a stream paused because its client reads slowly is not
// silent). A generation may take as long as it takes while it keeps sending.
inline constexpr std::chrono::seconds kUpstreamSilence{300};

// Resolves `requested` on the live settings and the providers' last report (runtime thread).
RouteOutcome resolve_route(const state::AppState& state, std::string_view requested);

// The resolution itself, on the settings and report given. Pure.
RouteOutcome resolve_with(const config::Settings& settings, const state::StatusSnapshot& snapshot,
                          std::string_view requested);

// Base URL and headers of a provider, or why it cannot be used. Pure.
EndpointOutcome provider_endpoint(const config::Settings& settings, const providers::ProviderRef& provider);

// A custom provider's headers: "Authorization: Bearer {token}" with the token as stored, when
// the token is not blank and the value is a valid header value; otherwise none.
http::Headers custom_auth(const std::optional<std::string>& token);

// A client for one upstream exchange: the silence limit kUpstreamSilence, nothing else set.
http::Client http_client();

// The POST of a JSON `body` to `url` (one of the route's provider URLs): the route's headers
// and content-type application/json.
http::Request json_post(const ResolvedRoute& route, std::string url, std::string body);

namespace endpoints {

// "{root}/models", "{root}/chat/completions", "{root}/embeddings", "{root}/rerank".
std::string models_url(std::string_view openai_root);
std::string chat_completions_url(std::string_view openai_root);
std::string embeddings_url(std::string_view openai_root);
std::string rerank_url(std::string_view openai_root);

// The client's request with `model` replaced by the provider's name, as compact JSON.
std::string body_with_model(nlohmann::json body, std::string_view model);
// The same from a scan of the client's body (an object), without a tree: the same bytes as
// body_with_model() of what json::read_text<json::Rewritable> reads from the scanned text.
std::string body_with_model(const json::event_scan::EventScan& scan, std::string_view model);

// The same for a chat that the gateway reads as a stream itself (the aggregating path and
// the fallback): `stream` true and `stream_options` {"include_usage": true}.
std::string streaming_chat_body(nlohmann::json body, std::string_view model);

// The model ids of a GET {root}/models answer, one per element of `data` in order: the
// element's `id` when it is a string, else "unknown". Nothing for a non-2xx status, a body
// that is not JSON or one without a `data` array. The model list reads answers with it.
std::vector<std::string> model_ids(int status, std::string_view body);

}  // namespace endpoints

}  // namespace lumivane::gateway::routing
