#pragma once
// The native chat branches of the dispatch: chats routed to a provider with a native chat
// (the built-in Ollama, and LM Studio for chats without tools) that the native endpoint serves
// whole. Each gets the routed request with its activity recorded and ends the activity on
// every outcome (directly, or through the task it spawns with stream_task::answer_stream /
// answer_collected).
//
// The request goes to the provider's native chat API (native_exchange.hpp); when the native
// endpoint is missing, the one fallback to its OpenAI-compatible endpoint answers and the
// OpenAI-mode tasks read it. A native answer is translated by the accumulator the provider's
// native chat names (adapters::NativeChat::accumulator):
// a streaming client gets OpenAI chunks (one channel item per upstream frame) ending with
// "data: [DONE]"; a provider error, or an answer that stops before the provider's final
// line, reaches it as the OpenAI error event first, and a non-streaming client as a 502.
// A force-stop aborts the task: the client's stream ends without [DONE] and the upstream
// request is dropped.
#include <boost/asio/awaitable.hpp>

#include "adapters/provider.hpp"
#include "gateway/chat.hpp"
#include "gateway/native_exchange.hpp"
#include "gateway/stream_task.hpp"
#include "state/app_state.hpp"
#include "web/message.hpp"

namespace lumivane::gateway::native_chat {

// Whether a chat takes its provider's native chat: the provider has one, the chat has no tools
// unless the native chat takes them, and the native chat would drop nothing of it (its
// `weakens`).
bool takes_native(const chat::ChatRequest& chat);

// The chat through the native chat of its provider (takes_native), read by the accumulator
// that native chat names: native_stream for a streaming client, native_collect for another.
boost::asio::awaitable<web::Response> native_stream(state::SharedState state, chat::ChatRequest chat);
boost::asio::awaitable<web::Response> native_collect(state::SharedState state, chat::ChatRequest chat);

// The same for each accumulator (`chat.native` set). Streaming client.
boost::asio::awaitable<web::Response> ollama_stream(state::SharedState state, chat::ChatRequest chat);
boost::asio::awaitable<web::Response> lmstudio_stream(state::SharedState state, chat::ChatRequest chat);

// Non-streaming client.
boost::asio::awaitable<web::Response> ollama_collect(state::SharedState state, chat::ChatRequest chat);
boost::asio::awaitable<web::Response> lmstudio_collect(state::SharedState state, chat::ChatRequest chat);

// ---- The task that relays a native answer (its `native` flag set) ----

// Relays the answer, read by the accumulator `native` names, to a streaming client as OpenAI
// chunks through `sink` (one item per upstream frame), keeping the activity current; ends with
// "data: [DONE]" (after the error event when the provider reported an error or the answer
// stopped before its final line), then ends the activity and closes the sink.
boost::asio::awaitable<void> relay_native_stream(state::SharedState state, const adapters::NativeChat& native,
                                                 native_exchange::NativeAnswer answer, stream_task::StreamContext ctx,
                                                 stream_task::ClientSink sink);

}  // namespace lumivane::gateway::native_chat
