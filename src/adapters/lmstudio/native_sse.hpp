#pragma once
// LM Studio's native chat API (/api/v1/chat, server-sent events): translation of an OpenAI
// chat request body into one input transcript and an optional system prompt, and the OpenAI
// chunk events made from its streamed answer. The accumulator and the line parser of one
// answer stream are in adapters/lmstudio/native_sse_accum.hpp.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/line_splitter.hpp"

namespace lumivane::adapters::lmstudio::native_sse {

namespace accum {
class LmsNativeAccum;
}

// Native /api/v1/chat body for an OpenAI chat request body. Never fails and leaves `body`
// untouched; `stream` is always true and `store` false. Serialise with json::dump for
// ascending key order.
nlohmann::json openai_body_to_lms_native(const nlohmann::json& body);

// Whether the native API would silently drop part of what the request asks for: a
// `response_format` other than type "text", `stop`, `seed`, or an image part in a message.
// Such requests take the OpenAI-compatible endpoint, like requests with tools.
bool native_chat_weakens(const nlohmann::json& body);

// One server-sent event "data: {chunk}\n\n" carrying `piece` as the delta's `content`, or as
// its `reasoning_content` when `reasoning` is set; the same bytes as the Ollama translation's.
std::string openai_delta_sse(std::string_view piece, bool reasoning);
// `with_role`: the delta also holds "role":"assistant" (the first chunk of a stream).
void append_delta_sse(std::string& out, std::string_view piece, bool reasoning, bool with_role = false);

// The closing event: empty delta, the accumulator's finish reason ("stop" when none) and the
// usage counts; the same bytes as the Ollama translation's for the same figures.
std::string openai_final_sse(const accum::LmsNativeAccum& accum);
void append_final_sse(std::string& out, const accum::LmsNativeAccum& accum, bool with_role = false);

// The answer body arrives in pieces; its lines are split exactly as Ollama's ("\r" before
// "\n" is left for the parser, which removes it).
using support::LineSplitter;

}  // namespace lumivane::adapters::lmstudio::native_sse
