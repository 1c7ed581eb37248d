/*
 * Sends a chat to a provider's native endpoint and decides whether that answer stands or a second
 * request, to the OpenAI-compatible endpoint, replaces it. The two provider functions at the end
 * translate the client's body and pass on both forms: the translated text for the first request,
 * the original for the second. The status is judged first; for a 2xx answer typed as JSON, the
 * start of the body is read too. Those bytes are gone from the response, so a reader must take
 * `head` before asking the response for more.
 */
#include "gateway/native_exchange.hpp"

#include <utility>

#include "gateway/routing.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace lumivane::gateway::native_exchange {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Other failures, such as 401, 429 or 500, cause no second request and go to the caller as they
// came.
bool fallback_status(int status) { return status == 400 || status == 404 || status == 422; }

// Whether the media type of a content-type value is application/json.
bool is_json_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view type = *content_type;
  // Parameters are cut off: "application/json; charset=utf-8" matches, while
  // "application/x-ndjson" does not and is handed on without a peek.
  if (const std::size_t semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  return support::iequals_ascii(support::trim_ascii_space(type), "application/json");
}

// A JSON object with an `error` member (what a server without the native API may answer).
bool is_error_object(std::string_view body) {
  const json doc = lumivane::json::parse_payload(body);
  return doc.is_object() && doc.contains("error");
}

// Reads a 2xx JSON answer until it is told apart from a stream: to its end (at most
// kPeekLimit bytes), or until its first line is there and is no error object (a stream whose
// lines must not wait for the end of the answer).
struct Peek {
  std::string head;
  bool ended = false;
};
asio::awaitable<http::Result<Peek>> peek_body(http::StreamResponse& response) {
  Peek peek;
  while (peek.head.size() < kPeekLimit) {
    http::Result<std::optional<std::string>> frame = co_await response.next();
    if (!frame) co_return support::fail(std::move(frame.error()));
    // An empty optional is the regular end of the body, unlike the error handled above.
    if (!*frame) {
      peek.ended = true;
      break;
    }
    peek.head += **frame;
    if (const std::size_t lf = peek.head.find('\n'); lf != std::string::npos) {
      // A first line such as {"error":"x"} keeps the loop reading, since only an answer read to
      // its end can cause the fallback; {"message":{}} ends the peek at once.
      if (!is_error_object(std::string_view(peek.head).substr(0, lf))) break;
    }
  }
  co_return peek;
}

}  // namespace

bool url_path_ends_with(std::string_view url, std::string_view suffix) {
  return support::url_path(url).ends_with(suffix);
}

// The parameters are values because the coroutine still needs the route, the path and the client's
// body after its first suspension.
asio::awaitable<http::Result<NativeAnswer>> post_native_chat(ResolvedRoute route, std::string native_path,
                                                             std::string native_body, json client_body) {
  const http::Client client = routing::http_client();

  http::Request native_request = routing::json_post(route, route.base_url + native_path, std::move(native_body));
  http::Result<http::StreamResponse> first = co_await client.stream(std::move(native_request));
  if (!first) co_return support::fail(std::move(first.error()));

  // The status must be taken before the next statement moves the response out of `first`.
  bool fall_back = fallback_status(first->status());
  NativeAnswer answer{std::move(*first), {}, false};
  if (!fall_back && answer.response.is_success() && is_json_type(answer.response.headers().get("content-type"))) {
    http::Result<Peek> peek = co_await peek_body(answer.response);
    if (!peek) co_return support::fail(std::move(peek.error()));
    // A head that stopped at the limit or at its first line leaves `ended` false and causes no
    // fallback. This test must precede the move of the head below.
    fall_back = peek->ended && is_error_object(peek->head);
    answer.head = std::move(peek->head);
  }
  if (!fall_back) {
    // The final URL decides, not the URL asked for: an answer that ends up at a path other than
    // the native one is not marked native.
    answer.native = url_path_ends_with(answer.response.final_url(), native_path);
    co_return answer;
  }

  answer.response.cancel();  // the first answer is dropped unread
  http::Request retry =
      routing::json_post(route, routing::endpoints::chat_completions_url(route.openai_root),
                         routing::endpoints::streaming_chat_body(std::move(client_body), route.model));
  http::Result<http::StreamResponse> second = co_await client.stream(std::move(retry));
  if (!second) co_return support::fail(std::move(second.error()));
  // Nothing has been read from the second response, so its head stays empty.
  NativeAnswer fallback{std::move(*second), {}, false};
  fallback.native = url_path_ends_with(fallback.response.final_url(), native_path);
  co_return fallback;
}

}  // namespace lumivane::gateway::native_exchange

namespace lumivane::gateway::ollama_native_ndjson {

nlohmann::json ollama_chat_body(const adapters::NativeChat& native, const nlohmann::json& body,
                                std::optional<std::uint32_t> num_ctx) {
  nlohmann::json translated = native.translate(body);
  if (num_ctx) {
    // A missing `options` is inserted as null here and becomes an object below. With `num_ctx`
    // 8192, {"temperature":0.2} gains the member, while {"num_ctx":4096} keeps 4096.
    nlohmann::json& options = translated["options"];
    if (!options.is_object()) options = nlohmann::json::object();
    if (!options.contains("num_ctx")) options["num_ctx"] = *num_ctx;
  }
  return translated;
}

boost::asio::awaitable<http::Result<native_exchange::NativeAnswer>> post_ollama_native_chat(
    const adapters::NativeChat& native, routing::ResolvedRoute route, nlohmann::json body,
    std::optional<std::uint32_t> num_ctx) {
  // The text is built before `body` is moved away. This is no coroutine, so `native` is read
  // during the call and need not outlive it.
  std::string native_body = lumivane::json::dump(ollama_chat_body(native, body, num_ctx));
  return native_exchange::post_native_chat(std::move(route), std::string(native.path), std::move(native_body),
                                           std::move(body));
}

}  // namespace lumivane::gateway::ollama_native_ndjson

namespace lumivane::gateway::lms_native_sse {

boost::asio::awaitable<http::Result<native_exchange::NativeAnswer>> post_lms_native_chat(
    const adapters::NativeChat& native, routing::ResolvedRoute route, nlohmann::json body) {
  std::string native_body = lumivane::json::dump(native.translate(body));
  return native_exchange::post_native_chat(std::move(route), std::string(native.path), std::move(native_body),
                                           std::move(body));
}

}  // namespace lumivane::gateway::lms_native_sse
