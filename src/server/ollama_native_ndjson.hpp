#pragma once
// Ollama's native chat API (/api/chat, NDJSON): translation of an OpenAI chat request body.
#include <nlohmann/json_fwd.hpp>

namespace lumivane::server::ollama_native_ndjson {

// Native /api/chat body for an OpenAI chat request body. Never fails and leaves `body`
// untouched; `stream` is always true (the reply is always read as a stream). Serialise
// with json::dump for ascending key order.
nlohmann::json openai_body_to_ollama_chat(const nlohmann::json& body);

}  // namespace lumivane::server::ollama_native_ndjson
