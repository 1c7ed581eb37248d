#pragma once
// The native chat branches of the dispatch: chats routed to the built-in Ollama, and
// tool-free chats routed to LM Studio. Each gets the routed request with its activity
// recorded and ends the activity on every outcome (directly, or through the task it spawns
// with stream_task::answer_stream / answer_collected).
//
// The request goes to the provider's native chat API (native_exchange.hpp); when the native
// endpoint is missing, the one fallback to its OpenAI-compatible endpoint answers and the
// OpenAI-mode tasks read it. A native answer is translated by the provider's accumulator:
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

// Whether an LM Studio chat takes the native API: no tools, and nothing the native API would
// silently drop (adapters::lmstudio::native_sse::native_chat_weakens).
bool takes_lms_native(const chat::ChatRequest& chat);

// Streaming client.
boost::asio::awaitable<web::Response> ollama_stream(state::SharedState state, chat::ChatRequest chat);
boost::asio::awaitable<web::Response> lmstudio_stream(state::SharedState state, chat::ChatRequest chat);

// Non-streaming client.
boost::asio::awaitable<web::Response> ollama_collect(state::SharedState state, chat::ChatRequest chat);
boost::asio::awaitable<web::Response> lmstudio_collect(state::SharedState state, chat::ChatRequest chat);

// ---- The task that relays a native answer (its `native` flag set) ----

// Relays the answer, framed as `format`, to a streaming client as OpenAI chunks through `sink`
// (one item per upstream frame), keeping the activity current; ends with "data: [DONE]"
// (after the error event when the provider reported an error or the answer stopped before its
// final line), then ends the activity and closes the sink.
boost::asio::awaitable<void> relay_native_stream(state::SharedState state, adapters::StreamFormat format,
                                                 native_exchange::NativeAnswer answer, stream_task::StreamContext ctx,
                                                 stream_task::ClientSink sink);

}  // namespace lumivane::gateway::native_chat
