#pragma once
// LM Studio's native chat API (/api/v1/chat, server-sent events): translation of an OpenAI
// chat request body into one input transcript and an optional system prompt.
#include <nlohmann/json_fwd.hpp>

namespace lumivane::server::lms_native_sse {

// Native /api/v1/chat body for an OpenAI chat request body. Never fails and leaves `body`
// untouched; `stream` is always true and `store` false. Serialise with json::dump for
// ascending key order.
nlohmann::json openai_body_to_lms_native(const nlohmann::json& body);

}  // namespace lumivane::server::lms_native_sse
