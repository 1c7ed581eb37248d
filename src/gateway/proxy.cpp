/*
 * Posts chat requests to a resolved route's OpenAI-style upstream and turns what comes back into
 * the client's answer: passed through, read whole, relayed by a task, or collected from a stream
 * into one completion. Each exchange goes through `post_openai`, and one that cannot be sent is
 * answered with a 502. The functions that take a `StreamContext` also have to see the request's
 * activity ended: they call `end_activity` themselves where they answer without a task, while the
 * relay and collect tasks end it on their own. `proxy_openai` takes no context and touches no
 * activity.
 */
#include "gateway/proxy.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "json/access.hpp"
#include "support/text.hpp"

namespace lumivane::gateway::proxy {

namespace asio = boost::asio;
namespace endpoints = routing::endpoints;
using stream_task::StreamContext;

// The two members are judged separately, and either can give true. `"tools":[]` with
// `"tool_choice":"auto"` counts as having tools, and so does a filled `tools` array with
// `"tool_choice":"none"`.
bool has_tools(const nlohmann::json& body) {
  if (const nlohmann::json* tools = json::member(body, "tools")) {
    if (!tools->is_null() && !(tools->is_array() && tools->empty())) return true;
  }
  if (const nlohmann::json* choice = json::member(body, "tool_choice")) {
    if (!choice->is_null() && !(choice->is_string() && choice->get_ref<const std::string&>() == "none")) return true;
  }
  return false;
}

// A non-null `audio_config` is enough, even an empty object. In `modalities`, entries that are not
// strings are passed over and case is ignored: `["TEXT"]` gives false, `["text","audio"]` gives
// true.
bool wants_non_text_output(const nlohmann::json& body) {
  if (const nlohmann::json* audio = json::member(body, "audio_config"); audio != nullptr && !audio->is_null())
    return true;
  for (const nlohmann::json& kind : json::elements_of(json::member(body, "modalities"))) {
    if (kind.is_string() && !support::iequals_ascii(kind.get_ref<const std::string&>(), "text")) return true;
  }
  return false;
}

// Only a JSON `true` counts; `"true"` and `1` read as false. The type is tested first because
// `get<bool>` throws on other types.
bool stream_flag(const nlohmann::json& body) {
  const nlohmann::json* stream = json::member(body, "stream");
  return stream != nullptr && stream->is_boolean() && stream->get<bool>();
}

// A plain function: the client's own awaitable holds what the exchange needs.
asio::awaitable<http::Result<http::StreamResponse>> post_openai(const ResolvedRoute& route, std::string url,
                                                                std::string body) {
  http::Request request = routing::json_post(route, std::move(url), std::move(body));
  request.answer_limit = stream_task::kWholeAnswerLimit;  // for the answers read whole
  return routing::http_client().stream(std::move(request));
}

namespace {

// The next piece of an upstream body passed through unchanged; a read failure breaks the
// client's body.
asio::awaitable<std::optional<std::string>> next_raw_piece(std::shared_ptr<http::StreamResponse> upstream) {
  // `upstream` is held by value, so the coroutine's frame keeps the response alive while a read is
  // pending. An empty optional from the upstream is handed on as the end of the body.
  http::Result<std::optional<std::string>> piece = co_await upstream->next();
  if (!piece) throw openai_contract::StreamFailure(piece.error().text);
  co_return std::move(*piece);
}

}  // namespace

asio::awaitable<web::Response> proxy_openai(ResolvedRoute route, std::string url, nlohmann::json body) {
  // Read before `body` is moved into the upstream request below.
  const bool stream = stream_flag(body);
  http::Result<http::StreamResponse> sent =
      co_await post_openai(route, std::move(url), endpoints::body_with_model(std::move(body), route.model));
  if (!sent) co_return stream_task::error_answer(502, std::move(sent).error().text);
  http::StreamResponse upstream = std::move(*sent);
  // Status and content type are taken now because the streaming branch moves `upstream` away.
  const int status = upstream.status();
  std::string content_type = stream_task::content_type_or(upstream.headers(), "application/json");

  if (stream) {
    // The producer is called for further pieces after this coroutine has returned, so it has to
    // own the upstream response. The status is not looked at here: a failure answered to a
    // streaming request is streamed through with its own status as well.
    auto shared = std::make_shared<http::StreamResponse>(std::move(upstream));
    web::BodyProducer producer = [shared]() { return next_raw_piece(shared); };
    web::Response res = web::Response::streaming(status, std::move(content_type), std::move(producer));
    res.headers.set("cache-control", "no-cache");
    co_return res;
  }

  // A failure body is read only as far as the error layer keeps it.
  http::Result<std::string> whole = std::string();
  if (upstream.is_success()) {
    whole = co_await upstream.read_all();
  } else {
    whole = co_await stream_task::read_bounded(upstream);
  }
  if (!whole) co_return stream_task::error_answer(502, std::move(whole).error().text);
  web::Response res = web::Response::json(status, std::move(*whole));
  res.headers.set("content-type", std::move(content_type));
  co_return res;
}

namespace {

// The tasks take the upstream answer over when they are made (once each).
asio::awaitable<void> relay_task(state::SharedState state, const std::shared_ptr<http::StreamResponse>& upstream,
                                 StreamContext ctx, stream_task::ClientSink sink) {
  // Being a plain function, this has used up the `upstream` reference by the time it returns, and
  // the task's frame owns the response from then on. As a coroutine it would keep a reference into
  // the factory's capture. A second call would hand over a moved-from response.
  return stream_task::relay_openai_stream(std::move(state), std::move(*upstream), std::move(ctx), std::move(sink));
}

asio::awaitable<void> collect_task(state::SharedState state, const std::shared_ptr<http::StreamResponse>& upstream,
                                   StreamContext ctx, stream_task::ResultSender result) {
  return stream_task::collect_openai_stream(std::move(state), std::move(*upstream), std::move(ctx), std::move(result));
}

}  // namespace

asio::awaitable<web::Response> proxy_openai_stream(state::SharedState state, ResolvedRoute route, nlohmann::json body,
                                                   StreamContext ctx) {
  // The text is made first, since `route` is moved away in the next statement.
  std::string upstream_body = endpoints::body_with_model(std::move(body), route.model);
  co_return co_await proxy_openai_stream_text(std::move(state), std::move(route), std::move(upstream_body),
                                              std::move(ctx));
}

// `upstream_body` is posted as it stands, so the caller must already have written the route's
// model into it.
asio::awaitable<web::Response> proxy_openai_stream_text(state::SharedState state, ResolvedRoute route,
                                                        std::string upstream_body, StreamContext ctx) {
  http::Result<http::StreamResponse> sent =
      co_await post_openai(route, endpoints::chat_completions_url(route.openai_root), std::move(upstream_body));
  if (!sent) {
    // No relay task will exist on this path, so nothing else would end the activity.
    stream_task::end_activity(*state, ctx.inference_id);
    co_return stream_task::error_answer(502, std::move(sent).error().text);
  }
  const int status = sent->status();
  std::string content_type = stream_task::content_type_or(sent->headers(), "text/event-stream");
  auto upstream = std::make_shared<http::StreamResponse>(std::move(*sent));
  // The factory captures copies of `state` and `ctx`, because the originals are moved into
  // `answer_stream` below. The relay task it makes ends the activity.
  stream_task::StreamTaskFactory make_task = [state, upstream, ctx](stream_task::ClientSink sink) {
    return relay_task(state, upstream, ctx, std::move(sink));
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // `task_stamps` is true because `relay_openai_stream` already stamps the events with its
  // `SseStamper`; the body then only has to group the bytes. A failure status is passed along too,
  // not sorted out here.
  co_return stream_task::answer_stream(std::move(state), std::move(ctx), status, std::move(content_type),
                                       std::move(make_task), executor, /*task_stamps=*/true);
}

// Reads the answer whole and gives a successful one back byte for byte, so the model name and id
// in it are the upstream's, not stamped ones.
asio::awaitable<web::Response> proxy_non_text(state::SharedState state, ResolvedRoute route, nlohmann::json body,
                                              StreamContext ctx) {
  http::Result<http::StreamResponse> sent =
      co_await post_openai(route, endpoints::chat_completions_url(route.openai_root),
                           endpoints::body_with_model(std::move(body), route.model));
  if (!sent) {
    stream_task::end_activity(*state, ctx.inference_id);
    co_return stream_task::error_answer(502, std::move(sent).error().text);
  }
  const int status = sent->status();
  if (!sent->is_success()) {
    // The activity stays open while the failure body is being read, and ends once the answer is
    // ready.
    web::Response failure = co_await stream_task::upstream_failure_answer(std::move(*sent));
    stream_task::end_activity(*state, ctx.inference_id);
    co_return failure;
  }
  http::Result<std::string> whole = co_await sent->read_all();
  // Ended before the result is checked, so a complete and a cut read are both covered.
  stream_task::end_activity(*state, ctx.inference_id);
  // A cut answer is no answer: never a 200 with what arrived of it.
  if (!whole) co_return stream_task::error_answer(502, std::move(whole).error().text);
  co_return web::Response::json(status, std::move(*whole));
}

// The upstream is asked to stream, but the client gets one JSON completion: the collect task
// follows the chunks, keeps the activity's progress current and builds the answer at the end.
asio::awaitable<web::Response> proxy_forced_stream(state::SharedState state, ResolvedRoute route, nlohmann::json body,
                                                   StreamContext ctx) {
  http::Result<http::StreamResponse> sent =
      co_await post_openai(route, endpoints::chat_completions_url(route.openai_root),
                           endpoints::streaming_chat_body(std::move(body), route.model));
  if (!sent) {
    stream_task::end_activity(*state, ctx.inference_id);
    co_return stream_task::error_answer(502, std::move(sent).error().text);
  }
  // Kept as a string of its own, since the checks below come before and after points where `sent`
  // may be moved.
  const std::string content_type = stream_task::content_type_or(sent->headers(), "");
  if (!sent->is_success()) {
    stream_task::end_activity(*state, ctx.inference_id);
    co_return co_await stream_task::upstream_failure_answer(std::move(*sent));
  }
  if (!stream_task::is_event_stream(content_type)) {
    // No stream (an error object sent with 200, say): passed on as it is with its status,
    // never read as an empty completion.
    const int status = sent->status();
    http::Result<std::string> whole = co_await sent->read_all();
    stream_task::end_activity(*state, ctx.inference_id);
    if (!whole) co_return stream_task::error_answer(502, std::move(whole).error().text);
    co_return web::Response::json(status, std::move(*whole));
  }
  auto upstream = std::make_shared<http::StreamResponse>(std::move(*sent));
  // From here the collect task owns the upstream response and ends the activity. Its one result is
  // the completion's JSON or an error text, for instance when the stream stops without a finish
  // reason.
  stream_task::CollectTaskFactory make_task = [state, upstream, ctx](stream_task::ResultSender result) {
    return collect_task(state, upstream, ctx, std::move(result));
  };
  co_return co_await stream_task::answer_collected(std::move(state), std::move(ctx), std::move(make_task));
}

}  // namespace lumivane::gateway::proxy
