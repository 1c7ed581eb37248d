#pragma once
// The native chat exchange with the built-in Ollama (/api/chat, NDJSON) and LM Studio
// (/api/v1/chat, server-sent events): the upstream request with its one fallback to the
// provider's OpenAI-compatible endpoint, and how the answer tells which of the two formats it
// carries.
//
//   http::Result<NativeAnswer> answer =
//       co_await ollama_native_ndjson::post_ollama_native_chat(native, route, body, num_ctx);
//   !answer                    -> 502 with answer.error().text (no answer from the provider)
//   !answer->response.is_success() -> the upstream failure, passed on
//   answer->native             -> the body is the native stream (else OpenAI chunks)
//
// The fallback runs once, when the native endpoint answers 400, 404 or 422, or answers 2xx
// with a JSON error object instead of a stream (what LM Studio versions without the native
// API answer for an unknown path): the client's body goes to the route's OpenAI chat endpoint
// ({base}/v1/chat/completions) as routing::endpoints::streaming_chat_body writes it (`stream`
// true, `stream_options` {"include_usage":true}), and whatever that answers is final.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/provider.hpp"
#include "gateway/routing.hpp"
#include "http/client.hpp"

namespace lumivane::gateway::native_exchange {

using routing::ResolvedRoute;

// The most of a 2xx JSON answer that is read to tell an error object from a stream (reading
// stops earlier once a first line that is no error object has arrived).
inline constexpr std::size_t kPeekLimit = 262'145;

// The answer of a native post.
struct NativeAnswer {
  http::StreamResponse response;
  // Body bytes already read (a 2xx JSON answer, looked at for an error object): they come
  // before whatever `response` still gives.
  std::string head;
  // The answer came from the native endpoint (the path of its final URL ends with the native
  // path); false when the fallback answered.
  bool native = false;
};

// Whether the path of `url` (query and fragment ignored) ends with `suffix`.
bool url_path_ends_with(std::string_view url, std::string_view suffix);

// Posts `native_body` to {route.base_url}{native_path} with the route's headers and falls back
// once as described above. An Error when the provider gave no answer (its text shows the URL
// without userinfo).
boost::asio::awaitable<http::Result<NativeAnswer>> post_native_chat(ResolvedRoute route, std::string native_path,
                                                                    std::string native_body,
                                                                    nlohmann::json client_body);

}  // namespace lumivane::gateway::native_exchange

namespace lumivane::gateway::ollama_native_ndjson {

// The native body (`native`'s translation) of a client's body, with options.num_ctx set to
// `num_ctx` (the context length the Ollama context check made the model run with) unless the
// body sets it: Ollama reloads a model whose loaded options differ from a request's.
nlohmann::json ollama_chat_body(const adapters::NativeChat& native, const nlohmann::json& body,
                                std::optional<std::uint32_t> num_ctx);

// POST {base}{native.path} (/api/chat) with ollama_chat_body, one fallback.
boost::asio::awaitable<http::Result<native_exchange::NativeAnswer>> post_ollama_native_chat(
    const adapters::NativeChat& native, routing::ResolvedRoute route, nlohmann::json body,
    std::optional<std::uint32_t> num_ctx);

}  // namespace lumivane::gateway::ollama_native_ndjson

namespace lumivane::gateway::lms_native_sse {

// POST {base}{native.path} (/api/v1/chat) with `native`'s translation of the body, one fallback.
boost::asio::awaitable<http::Result<native_exchange::NativeAnswer>> post_lms_native_chat(
    const adapters::NativeChat& native, routing::ResolvedRoute route, nlohmann::json body);

}  // namespace lumivane::gateway::lms_native_sse
