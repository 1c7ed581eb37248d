#pragma once
// The gateway's /v1 routes. Which provider serves a requested model, and the URLs and
// bodies of its OpenAI-compatible API, are gateway/routing.
//
// `router()` carries every /v1 route behind the OpenAI error layer: the gateway root, the
// merged model list (each enabled provider's OpenAI model list with its ids rewritten into
// the prefixed forms that routing understands: "ollama/{id}", "lmstudio/{id}",
// "custom/{provider id}/{id}"), chat completions, embeddings and rerank.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "http/headers.hpp"
#include "state/app_state.hpp"
#include "web/router.hpp"

namespace lumivane::gateway::v1_routes {

// ---- Router, root and model list ----

// GET /v1, GET /v1/, GET /v1/models, POST /v1/chat/completions, POST /v1/embeddings and
// POST /v1/rerank, in this order, all wrapped in openai_contract::normalize_layer() (the
// router's own 405 answers included).
web::Router router(state::SharedState state);

// {"models":"/v1/models","object":"lumivane.bridge","status":"ok"}; touches no state.
boost::asio::awaitable<web::Response> bridge_root(web::Request request);

// {"data":[...],"object":"list"}: the entries of Ollama, LM Studio and the enabled custom
// providers (settings order), fetched concurrently and concatenated in that order. A source
// that fails contributes nothing; the answer is always 200.
boost::asio::awaitable<web::Response> list_models(state::SharedState state, web::Request request);

// One source's entries: GET `url` with `headers`; for a 2xx JSON answer with a `data` array,
// one {"created","id","object":"model","owned_by"} object per element, the id being
// `id_prefix` followed by the element's string `id` (or "unknown"). Any failure gives an
// empty list.
boost::asio::awaitable<std::vector<nlohmann::json>> fetch_openai_models(http::Client client, std::string url,
                                                                        http::Headers headers, std::string id_prefix,
                                                                        std::string owned_by, std::int64_t created);

// POST /v1/embeddings and POST /v1/rerank: the body passed through to the provider's
// "/embeddings" or "/rerank" in a task of its own, shown as an activity ("embedding",
// "rerank") while it runs. A rerank answered 404 or 405, or 2xx with a JSON error object (a
// server that knows no such path), becomes 501 with an explanation.
boost::asio::awaitable<web::Response> embeddings(state::SharedState state, web::Request request);
boost::asio::awaitable<web::Response> rerank(state::SharedState state, web::Request request);

}  // namespace lumivane::gateway::v1_routes
