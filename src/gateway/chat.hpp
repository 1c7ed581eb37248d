#pragma once
// POST /v1/chat/completions: routing, the Ollama context check, the request's activity and
// the one dispatch over the four chat paths.
//
//   stream  provider's native chat        path
//   false   taken (takes_native)          chat_non_stream: native_chat::native_collect
//   false   none, or not taken            chat_non_stream: plain pass-through (non-text output),
//                                         else forced stream
//   true    taken                         native_chat::native_stream
//   true    none, or not taken            proxy::proxy_openai_stream
//
// The built-in Ollama's native chat takes every chat; LM Studio's takes chats without tools
// whose every part the native API keeps; custom providers have none.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/provider.hpp"
#include "gateway/routing.hpp"
#include "gateway/stream_task.hpp"
#include "state/app_state.hpp"
#include "web/message.hpp"

namespace lumivane::gateway::chat {

using routing::ResolvedRoute;

inline constexpr std::string_view kMissingModel = "Missing model field";

// One routed chat request, its activity recorded.
struct ChatRequest {
  ResolvedRoute route;
  nlohmann::json body;             // the client's body, `model` replaced by route.model
  stream_task::StreamContext ctx;  // inference id, activity provider, route model, requested name
  bool stream = false;             // `stream` is the JSON value true
  // A stream passed through to an OpenAI-compatible server: the body to send as it is (written
  // from a scan of the client's, `model` replaced); `body` is then left empty.
  std::optional<std::string> wire_body;
  bool has_tools = false;
  // The context length the Ollama context check settled on (Ollama routes only): the wanted
  // one, or the longer one the model is already loaded with.
  std::optional<std::uint32_t> wanted_context;
  // The native chat of the route's provider (a static descriptor); null when it has none.
  const adapters::NativeChat* native = nullptr;
};

// The handler: 400 "Missing model field", the routing failure as it is, or the answer of the
// chosen path.
boost::asio::awaitable<web::Response> chat_completions(state::SharedState state, web::Request request);

// How long the Ollama context check (process list and warm load) may hold a chat; past it
// the chat goes on without it.
inline constexpr std::chrono::seconds kContextCheckLimit{10};

// Makes an Ollama route's model run with at least its configured context length (a warm load
// when the loaded length is shorter or unknown) and gives the length the chat must ask for:
// the loaded one when it is at least the configured one, so a chat never reloads a model to a
// shorter context; otherwise the configured one. Nothing for other routes. Logs the outcome
// of a load, and one WARN when the check ran out of time (kContextCheckLimit on the state's
// clock; the configured length is given); never fails the request. `provider` is the route's
// provider as found in the state's set (null: none, nothing to check).
boost::asio::awaitable<std::optional<std::uint32_t>> ensure_ollama_context(state::SharedState state,
                                                                           ResolvedRoute route,
                                                                           std::shared_ptr<adapters::Provider> provider);

// The dispatch of the table above, after the activity was recorded. Every path ends the
// activity (or hands it to its task) on every outcome.
boost::asio::awaitable<web::Response> dispatch_chat(state::SharedState state, ChatRequest chat);

// dispatch_chat on a relay loop of the state's (state::RelayLoops), where the exchange with the
// provider runs to its end (a streamed answer's body is produced there and written from
// there), once more than RelayLoops::kept_home chats are in flight; otherwise (and without
// relay loops) here.
boost::asio::awaitable<web::Response> dispatch_on_relay_loop(state::SharedState state, ChatRequest chat);

// The non-streaming path.
boost::asio::awaitable<web::Response> chat_non_stream(state::SharedState state, ChatRequest chat);

}  // namespace lumivane::gateway::chat
