#pragma once
// Ollama's native chat API (/api/chat, NDJSON): translation of an OpenAI chat request body,
// the OpenAI chunk events made from its streamed answer, and the line splitting of that answer.
// The accumulator of one answer stream is in adapters/ollama/native_ndjson_accum.hpp.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/line_splitter.hpp"

#include <nlohmann/json_fwd.hpp>

namespace lumivane::adapters::ollama::native_ndjson {

namespace accum {
class OllamaAccum;
}

// Native /api/chat body for an OpenAI chat request body. Never fails and leaves `body`
// untouched; `stream` is always true (the reply is always read as a stream). Serialise
// with json::dump for ascending key order.
nlohmann::json openai_body_to_ollama_chat(const nlohmann::json& body);

// One server-sent event "data: {chunk}\n\n" carrying `piece` as the delta's `content`, or as
// its `reasoning_content` when `reasoning` is set. No id, created or model (the stamp adds them).
std::string openai_delta_sse(std::string_view piece, bool reasoning);
// The same, appended to `out` (the hot path: no temporary per chunk).
// `with_role`: the delta also holds "role":"assistant" (the first chunk of a stream).
void append_delta_sse(std::string& out, std::string_view piece, bool reasoning, bool with_role = false,
                      std::string_view stamp = {});

// The closing event: empty delta, the accumulator's finish reason ("stop" when none) and the
// usage counts.
std::string openai_final_sse(const accum::OllamaAccum& accum);
void append_final_sse(std::string& out, const accum::OllamaAccum& accum, bool with_role = false);

// The answer body arrives in pieces and is split into lines.
using support::LineSplitter;

}  // namespace lumivane::adapters::ollama::native_ndjson
