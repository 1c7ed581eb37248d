// POST /v1/embeddings and POST /v1/rerank: pass-through in a task of their own.
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "gateway/proxy.hpp"
#include "gateway/routing.hpp"
#include "gateway/stream_task.hpp"
#include "gateway/v1_routes.hpp"
#include "http/status.hpp"
#include "json/access.hpp"
#include "json/rewritable.hpp"
#include "support/url.hpp"
#include "web/extract.hpp"

namespace lumivane::gateway::v1_routes {

namespace {

namespace asio = boost::asio;
using stream_task::StreamContext;

// What differs between the two routes.
struct PassThroughKind {
  // Builds the upstream address from the route's OpenAI root; a plain function pointer lets both
  // kinds below be constexpr.
  std::string (*url)(std::string_view openai_root);
  std::string_view phase;  // of the activity
  std::string_view lost;   // the 500 text when the task ends without a result
  bool rerank = false;     // 404, 405 and a 2xx error object become 501
};

constexpr PassThroughKind kEmbeddings{routing::endpoints::embeddings_url, "embedding",
                                      "embeddings task terminated unexpectedly", false};
constexpr PassThroughKind kRerank{routing::endpoints::rerank_url, "rerank", "rerank task terminated unexpectedly",
                                  true};

using ResponseSender = runtime::ChannelSender<web::Response>;

// The exchange; the activity ends right after it, whatever it gave.
asio::awaitable<void> pass_through_task(state::SharedState state, routing::ResolvedRoute route, std::string url,
                                        nlohmann::json body, std::string inference_id, ResponseSender result) {
  // The parameters are taken by value because the coroutine's frame must own them across this
  // wait, whatever becomes of the request that started it.
  web::Response answer = co_await proxy::proxy_openai(std::move(route), std::move(url), std::move(body));
  // Ended before the answer is handed over, so whoever receives the answer finds the activity
  // already closed.
  stream_task::end_activity(*state, inference_id);
  (void)result.try_send(std::move(answer));
}

// The text goes to the client, so the user info is cut from the base URL before it is quoted.
std::string rerank_unsupported(std::string_view provider, std::string_view base_url, int status) {
  std::string text = "provider \"";
  text += provider;
  text += "\" at ";
  text += support::without_userinfo(base_url);
  text += " returned ";
  text += std::to_string(status);
  text += ' ';
  text += http::reason_phrase(status);
  text +=
      " for /v1/rerank \u2014 that server exposes no rerank endpoint. Point the model at a rerank-capable server "
      "(e.g. llama.cpp --reranking) via a custom provider: \"model\": \"custom/<provider-id>/<model>\".";
  return text;
}

// A server without the endpoint may still answer 2xx, with an error object for its body (LM
// Studio does so for any path it does not know): that is no success.
bool is_missing_endpoint(const web::Response& answer) {
  if (answer.status == 404 || answer.status == 405) return true;
  // Other failures, such as a 500, are passed on as the provider gave them. A streamed answer has
  // no complete body to look into, so it counts as success.
  if (answer.status < 200 || answer.status > 299 || answer.stream) return false;
  const nlohmann::json doc = json::parse_payload(answer.body_view());
  return doc.is_object() && doc.contains("error");
}

// Checks and routes the request, then leaves the exchange to a registered task and waits for its
// answer. Rejections before the activity starts return directly and leave nothing to end.
asio::awaitable<web::Response> pass_through(state::SharedState state, web::Request request, PassThroughKind kind) {
  web::Extracted<json::Rewritable> extracted = co_await web::json_body<json::Rewritable>(request);
  if (!extracted) co_return std::move(extracted.rejection);
  nlohmann::json body = std::move(extracted->value);

  const std::string* model = json::string_member(body, "model");
  if (model == nullptr) co_return stream_task::error_answer(400, "Missing model field");
  routing::RouteOutcome routed = routing::resolve_route(*state, *model);
  if (auto* failed = std::get_if<routing::RouteFailure>(&routed))
    co_return stream_task::exact_error_answer(failed->status, failed->message);
  routing::ResolvedRoute route = std::get<routing::ResolvedRoute>(std::move(routed));
  // Done only after routing: `model` points at the string inside `body` that this assignment
  // replaces, so it must not be read from here on.
  body["model"] = route.model;

  // The label and base URL are copied now because `route` is moved into the task below, while the
  // 501 text needs them after the task has answered.
  const std::string provider = route.provider.label();
  const std::string base_url = route.base_url;
  std::string url = kind.url(route.openai_root);
  // From here an activity is open, and pass_through_task ends it once the exchange returns.
  const std::string inference_id =
      state->status.start_inference(route.provider.key(), route.model, std::string(kind.phase));

  // The lambda is mutable because it moves its captures into the coroutine, so it can be called
  // only once: a second call would find the route, URL and body moved from.
  std::function<asio::awaitable<void>(ResponseSender)> make_task = [state, route = std::move(route),
                                                                    url = std::move(url), body = std::move(body),
                                                                    inference_id](ResponseSender result) mutable {
    return pass_through_task(state, std::move(route), std::move(url), std::move(body), inference_id, std::move(result));
  };
  std::optional<web::Response> answer =
      co_await stream_task::run_registered<web::Response>(state, inference_id, std::move(make_task));
  if (!answer) co_return stream_task::lost_task_answer(std::string(kind.lost));
  // Only rerank is translated; an embeddings 404 reaches the client unchanged.
  if (kind.rerank && is_missing_endpoint(*answer)) {
    // The text quotes the provider's own status, so a 200 carrying an `error` member becomes a 501
    // that says the server returned 200.
    web::Response unsupported = stream_task::error_answer(501, rerank_unsupported(provider, base_url, answer->status));
    // API clients often retry 5xx answers; this tells those that read the header not to, as the
    // same server would answer the same way again.
    unsupported.headers.set("x-should-retry", "false");
    co_return unsupported;
  }
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<web::Response> embeddings(state::SharedState state, web::Request request) {
  return pass_through(std::move(state), std::move(request), kEmbeddings);
}

asio::awaitable<web::Response> rerank(state::SharedState state, web::Request request) {
  return pass_through(std::move(state), std::move(request), kRerank);
}

}  // namespace lumivane::gateway::v1_routes
