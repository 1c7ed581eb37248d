/*
 * Translates chat data between the OpenAI form and Ollama's native form in both directions. For
 * requests, map_messages walks the messages in order and shares one id-to-name map among them, so
 * a tool result can be given the name of the function called earlier. For replies,
 * openai_tool_call wraps one native call and takes an id from the caller, which fresh_call_id can
 * supply. Input of an unexpected shape mostly falls back to a default.
 */
#include "adapters/ollama/tools.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "adapters/openai.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"

namespace lumivane::adapters::ollama::tools {
namespace {

using ::lumivane::json::member;
using ::lumivane::json::string_member;
using ::lumivane::json::string_of;
using nlohmann::json;

const json* member2(const json& v, const char* a, const char* b) {
  const json* first = member(v, a);
  return first ? member(*first, b) : nullptr;
}

// Both fills and reads tool_names: an assistant's calls record their ids here, and a later tool
// message looks its id up. This works only while messages are mapped in conversation order with
// the same map.
json map_message(const json& msg, std::map<std::string, std::string>& tool_names) {
  json out = json::object();
  if (!msg.is_object()) {
    out["role"] = "user";
    out["content"] = "";
    return out;
  }

  const std::string* role_v = string_member(msg, "role");
  std::string role = role_v ? *role_v : "user";
  out["role"] = role;

  const json* content = member(msg, "content");
  out["content"] = openai::message_content(content);

  if (content && content->is_array()) {
    json images = json::array();
    for (const json& part : *content) {
      if (auto img = message_images(part)) images.push_back(std::move(*img));
    }
    if (!images.empty()) out["images"] = std::move(images);
  }

  const json* calls = member(msg, "tool_calls");
  if (calls && calls->is_array()) {
    json native = json::array();
    for (const json& call : *calls) {
      const json* name_v = member2(call, "function", "name");
      // A call without a name stays in the list with a null name, but only a string name is
      // recorded for its id.
      json name = name_v ? *name_v : json(nullptr);
      const std::string* id = string_member(call, "id");
      if (id && name.is_string()) {
        // When an id occurs twice, the later call's name replaces the earlier one.
        tool_names[*id] = name.get<std::string>();
      }
      json fn = json::object();
      fn["name"] = std::move(name);
      fn["arguments"] = native_arguments(member2(call, "function", "arguments"));
      json nc = json::object();
      nc["function"] = std::move(fn);
      native.push_back(std::move(nc));
    }
    if (!native.empty()) out["tool_calls"] = std::move(native);
  }

  if (role == "tool") {
    std::optional<std::string> fname;
    if (const std::string* name = string_member(msg, "name")) {
      fname = *name;
    } else {
      // The id is consulted only when the message has no string name of its own; an unknown id
      // leaves tool_name out.
      const std::string* call_id = string_member(msg, "tool_call_id");
      if (call_id && !tool_names.empty()) {
        auto it = tool_names.find(*call_id);
        if (it != tool_names.end()) fname = it->second;
      }
    }
    if (fname) out["tool_name"] = std::move(*fname);
  }
  return out;
}

}  // namespace

std::optional<std::string> message_images(const json& part) {
  const json* url = member2(part, "image_url", "url");
  // The address may also be the value of image_url itself instead of its url member.
  if (!url) url = member(part, "image_url");
  const std::string* url_text = string_of(url);
  if (!url_text) return std::nullopt;
  std::string_view s = *url_text;
  constexpr std::string_view prefix = "data:";
  if (s.size() < prefix.size() || s.substr(0, prefix.size()) != prefix) return std::nullopt;
  // For "data:image/png;base64,AAAA" the rest is "image/png;base64,AAAA", and the text after the
  // marker, "AAAA", is returned undecoded.
  std::string_view rest = s.substr(prefix.size());
  constexpr std::string_view marker = "base64,";
  auto pos = rest.find(marker);
  if (pos == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(pos + marker.size()));
}

json native_arguments(const json* arguments) {
  if (!arguments) return json::object();
  if (arguments->is_string()) {
    json parsed =
        ::lumivane::json::parse_payload(*arguments->get_ptr<const std::string*>(), ::lumivane::json::Numbers::Text);
    // The text {"a":1} becomes an object here, while the text abc does not parse and falls through
    // to be copied as a string.
    if (!parsed.is_discarded()) return parsed;
  }
  return *arguments;
}

json map_messages(const json& messages) {
  std::map<std::string, std::string> tool_names;
  json out = json::array();
  if (!messages.is_array()) return out;
  for (const json& msg : messages) out.push_back(map_message(msg, tool_names));
  return out;
}

}  // namespace lumivane::adapters::ollama::tools

namespace lumivane::adapters::ollama::tools {

using nlohmann::json;

std::string fresh_call_id() {
  static std::atomic<std::uint64_t> last{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t now = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  // Relaxed order is enough because only the counter's own value must be unique; no other data is
  // published through it.
  std::uint64_t prev = last.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    // With last at 100 and a clock reading of 90, next is 101. If another thread changes last
    // first, the failed exchange reloads prev and next is computed again.
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  // A 64-bit value takes at most 16 hex digits, plus the terminating zero.
  char hex[17];
  const int n = std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(next));
  return "call_" + std::string(hex, static_cast<std::size_t>(n));
}

json openai_tool_call(std::uint64_t index, const json& native_call, std::string_view fallback_id) {
  const json* fn = member(native_call, "function");
  const json* name = fn ? member(*fn, "name") : nullptr;
  const json* args = fn ? member(*fn, "arguments") : nullptr;

  json function = json::object();
  if (args == nullptr) {
    function["arguments"] = "{}";
  } else if (args->is_string()) {
    // Copied without dumping, since dumping a string would quote and escape it a second time.
    function["arguments"] = *args;
  } else {
    function["arguments"] = lumivane::json::dump(*args);
  }
  function["name"] = name ? *name : json(nullptr);

  json call = json::object();
  call["function"] = std::move(function);
  const json* id = member(native_call, "id");
  if (id != nullptr && id->is_string()) {
    call["id"] = *id;
  } else {
    call["id"] = std::string(fallback_id);
  }
  call["index"] = index;
  call["type"] = "function";
  return call;
}

}  // namespace lumivane::adapters::ollama::tools
