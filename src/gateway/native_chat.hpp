#pragma once
// The native chat branches of the dispatch: chats routed to the built-in Ollama, and
// tool-free chats routed to LM Studio. Each gets the routed request with its activity
// recorded and must end the activity on every outcome (directly, or through the task it
// spawns with stream_task::answer_stream / answer_collected).
//
// Until the native exchanges exist they take the OpenAI pass-through of the provider
// (proxy::proxy_openai_stream and proxy::proxy_forced_stream).
#include <boost/asio/awaitable.hpp>

#include "gateway/chat.hpp"
#include "state/app_state.hpp"
#include "web/message.hpp"

namespace lumivane::gateway::native_chat {

// Streaming client.
boost::asio::awaitable<web::Response> ollama_stream(state::SharedState state, chat::ChatRequest chat);
boost::asio::awaitable<web::Response> lmstudio_stream(state::SharedState state, chat::ChatRequest chat);

// Non-streaming client.
boost::asio::awaitable<web::Response> ollama_collect(state::SharedState state, chat::ChatRequest chat);
boost::asio::awaitable<web::Response> lmstudio_collect(state::SharedState state, chat::ChatRequest chat);

}  // namespace lumivane::gateway::native_chat
