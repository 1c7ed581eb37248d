/*
 * Writes OpenAI chat output in two ways. The streaming functions append finished server-sent
 * events to a caller's buffer from fixed JSON fragments, so their literals must fit together
 * exactly and keep the keys in ascending order. The others build JSON values or text: the
 * collected completion, its usage, and the generation events drained from pending text. A further
 * group reduces message content and error values of varying shape to plain text.
 */
#include "adapters/openai.hpp"

#include <nlohmann/json.hpp>

#include "json/access.hpp"
#include "json/writer.hpp"

namespace lumivane::adapters::openai {

using Json = nlohmann::json;
using ::lumivane::json::member;

namespace {

constexpr std::string_view OBJECT_MEMBER = R"(,"object":"chat.completion.chunk")";

constexpr std::string_view OPEN_CHOICE = R"(data: {"choices":[{"delta":)";
// Ends the choice object but not the choices array: the delta must be closed before it and the
// bracket added after it.
constexpr std::string_view NULL_FINISH_CHOICE_END = R"(,"finish_reason":null,"index":0})";
constexpr std::string_view ROLE_MEMBER = R"(,"role":"assistant")";

}  // namespace

// In the reservation, 24 covers the longer delta opening (21 bytes), the two quotes around the
// piece and the closing brace. A non-empty stamp must begin with its own comma, because it is
// pasted in directly after the choices array.
void append_delta_sse(std::string& out, std::string_view piece, bool reasoning, bool with_role, std::string_view stamp) {
  // Room for the event at once (a piece that needs escapes may still make it grow).
  out.reserve(out.size() + OPEN_CHOICE.size() + 24 + piece.size() + ROLE_MEMBER.size() + NULL_FINISH_CHOICE_END.size() +
              stamp.size() + OBJECT_MEMBER.size() + 8);
  out += OPEN_CHOICE;
  out += reasoning ? R"({"reasoning_content":)" : R"({"content":)";
  lumivane::json::append_escaped(out, piece);
  if (with_role) out += ROLE_MEMBER;
  out += '}';
  out += NULL_FINISH_CHOICE_END;
  out += ']';
  out += stamp;
  out += OBJECT_MEMBER;
  out += "}\n\n";
}

std::size_t append_tool_call_delta_sse(std::string& out, const Json& openai_call, bool with_role,
                                       std::string_view stamp) {
  out += OPEN_CHOICE;
  out += with_role ? R"({"role":"assistant","tool_calls":[)" : R"({"tool_calls":[)";
  // Measured around the dump alone, so the returned size leaves out the event's framing, role and
  // stamp.
  const std::size_t before = out.size();
  out += lumivane::json::dump(openai_call);
  const std::size_t written = out.size() - before;
  out += "]}";
  out += NULL_FINISH_CHOICE_END;
  out += ']';
  out += stamp;
  out += OBJECT_MEMBER;
  out += "}\n\n";
  return written;
}

std::string tool_call_delta_sse(const Json& openai_call) {
  std::string out;
  append_tool_call_delta_sse(out, openai_call);
  return out;
}

void append_final_sse(std::string& out, std::string_view finish_reason, std::uint64_t completion_tokens,
                      std::uint64_t prompt_tokens, bool with_role, std::string_view stamp) {
  out += OPEN_CHOICE;
  // Unlike the other chunks, both literals close the delta themselves, because the finish reason
  // carries a value here and the shared null ending cannot be used.
  out += with_role ? R"({"role":"assistant"},"finish_reason":)" : R"({},"finish_reason":)";
  lumivane::json::append_escaped(out, finish_reason);
  out += R"(,"index":0})";
  out += ']';
  out += stamp;
  out += OBJECT_MEMBER;
  out += R"(,"usage":{"completion_tokens":)";
  out += std::to_string(completion_tokens);
  out += R"(,"prompt_tokens":)";
  out += std::to_string(prompt_tokens);
  out += R"(,"total_tokens":)";
  out += std::to_string(completion_tokens + prompt_tokens);
  // Closes the usage object and then the chunk; the blank line ends the event.
  out += "}}\n\n";
}

void append_error_sse(std::string& out, std::string_view message) {
  out += R"(data: {"error":{"code":502,"message":)";
  lumivane::json::append_escaped(out, message);
  out += R"(,"param":null,"type":"upstream_error"}})";
  out += "\n\n";
}

std::string error_text(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (const Json* message = member(error, "message"); message != nullptr && message->is_string()) {
    return message->get<std::string>();
  }
  // Also reached by an object whose message is missing or not a string, so the whole value is
  // shown.
  return lumivane::json::dump(error);
}

std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Bytes of the form 10xxxxxx continue a character, so the start moves forward past them. For
  // "aé" (61 C3 A9) and a limit of 1, it moves from 2 to 3 and the result is empty: the tail can
  // be shorter than the limit.
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

// Members come out in the order of these calls, so a new key has to be put at its sorted place by
// hand.
std::string generation_event_json(std::uint64_t completion_tokens, std::string_view delta, std::string_view phase,
                                  std::string_view provider, std::string_view model) {
  lumivane::json::Writer w;
  w.begin_object();
  w.key("completion_tokens");
  w.u64(completion_tokens);
  w.key("delta");
  w.string(delta);
  w.key("kind");
  w.string("generation");
  w.key("model");
  w.string(model);
  w.key("phase");
  w.string(phase);
  w.key("provider");
  w.string(provider);
  w.end_object();
  return w.take();
}

std::optional<std::string> drain_pending_text(std::string& pending_text, std::uint64_t completion_tokens,
                                              std::string_view phase, std::string_view provider,
                                              std::string_view model) {
  if (pending_text.empty()) return std::nullopt;
  // The tail is a view into pending_text, so the event must be built before the buffer is cleared.
  // Of 5000 ASCII bytes the last 4000 are sent and the first 1000 are dropped.
  std::string event = generation_event_json(completion_tokens, utf8_tail(pending_text, GENERATION_DELTA_MAX_BYTES),
                                            phase, provider, model);
  pending_text.clear();  // keeps its capacity for the next round
  return event;
}

nlohmann::json counted_usage(std::uint64_t completion_tokens, std::uint64_t prompt_tokens) {
  Json usage = Json::object();
  usage["completion_tokens"] = completion_tokens;
  usage["prompt_tokens"] = prompt_tokens;
  usage["total_tokens"] = completion_tokens + prompt_tokens;
  return usage;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point now) {
  // Rounds down rather than toward zero: 1.9 s gives 1, and half a second before the epoch gives
  // -1.
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

// The text, the finish reason and the model are views that are copied here, so what they point to
// must live until this returns; id and usage are moved out of parts.
nlohmann::json chat_completion(CompletionParts parts) {
  Json message = Json::object();
  if (!parts.content.empty()) {
    message["content"] = std::string(parts.content);
  } else if (!parts.tool_calls.empty()) {
    // Reasoning does not count as content: an answer with reasoning and tool calls but no text
    // still gets null.
    message["content"] = nullptr;
  } else {
    message["content"] = "";
  }
  if (!parts.reasoning.empty()) message["reasoning_content"] = std::string(parts.reasoning);
  message["role"] = "assistant";
  if (!parts.tool_calls.empty())
    message["tool_calls"] = Json::array_t(parts.tool_calls.begin(), parts.tool_calls.end());

  Json choice = Json::object();
  choice["finish_reason"] = std::string(parts.finish_reason);
  choice["index"] = 0;
  choice["message"] = std::move(message);

  Json out = Json::object();
  Json choices = Json::array();
  choices.push_back(std::move(choice));
  out["choices"] = std::move(choices);
  out["created"] = parts.created;
  out["id"] = std::move(parts.id);
  out["model"] = std::string(parts.model);
  out["object"] = "chat.completion";
  out["usage"] = std::move(parts.usage);
  return out;
}

std::string content_part_text(const Json& part) {
  if (const Json* text = member(part, "text")) {
    // A text key of another type yields an empty string and hides any content key.
    return text->is_string() ? text->get<std::string>() : std::string();
  }
  if (const Json* c = member(part, "content"); c && c->is_string()) return c->get<std::string>();
  return {};
}

std::string message_content(const Json* content) {
  if (!content || content->is_null()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) {
    std::string out;
    // Parts without text, such as images, add nothing, so an array of images alone gives an empty
    // string.
    for (const Json& part : *content) out += content_part_text(part);
    return out;
  }
  return lumivane::json::dump(*content);
}

}  // namespace lumivane::adapters::openai
