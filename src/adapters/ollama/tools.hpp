#pragma once
// Request-side helpers for Ollama's native chat API: OpenAI chat messages, content parts,
// inline images and tool-call arguments turned into their native forms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "adapters/openai.hpp"

namespace lumivane::adapters::ollama::tools {

// One native message per element of `messages` (an OpenAI message array), in order.
// Tool-call ids seen in earlier messages name the function of later "tool" messages.
nlohmann::json map_messages(const nlohmann::json& messages);

// Base64 payload of an inline ("data:...base64,") image part; nothing for remote
// addresses and for parts without an image address.
std::optional<std::string> message_images(const nlohmann::json& part);

// Native form of an OpenAI call's arguments: {} when absent (nullptr), a string parsed as
// JSON when the whole text is valid JSON (kept as the string otherwise), anything else copied.
nlohmann::json native_arguments(const nlohmann::json* arguments);

// ---- reply side ---------------------------------------------------------------------------

// A tool-call id for a call that came without one: "call_" and a number in lower-case hex,
// the current time in nanoseconds since the Unix epoch, or one more than the last id made in
// this process when the clock has not moved past it: ids never repeat. Thread-safe.
std::string fresh_call_id();

// OpenAI tool call for one native call: {function: {arguments, name}, id, index, type}.
// `id` is the native call's string id, else `fallback_id`; `arguments` is the native text as
// is, the compact JSON of any other value, "{}" when absent; `name` a copy (null when absent).
nlohmann::json openai_tool_call(std::uint64_t index, const nlohmann::json& native_call, std::string_view fallback_id);

// The chunk event of one tool call is written with the other chunks (adapters/openai.hpp).
using openai::append_tool_call_delta_sse;
using openai::tool_call_delta_sse;

}  // namespace lumivane::adapters::ollama::tools
