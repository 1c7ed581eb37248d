/*
 * Guesses a model's features from words in its name, and holds the float, request and JSON helpers
 * that go with a capabilities reply. Feature inference is pure text search: the name is checked
 * against four word tables, and an optional second text can add to two of the results. The fetch
 * helper folds transport errors, bad statuses and broken bodies into one failure text, so its
 * callers handle a single kind of error.
 */
#include "adapters/capabilities.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "adapters/provider.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"

namespace lumivane::adapters {

namespace {

// The tables are searched in lower-cased text, so a word with a capital letter here would never
// match.
constexpr std::array<std::string_view, 7> kReasoningWords = {"deepseek-r1", "qwq", "qwen3", "reason",
                                                             "think",       "o1",  "r1"};
constexpr std::array<std::string_view, 3> kToolWords = {"tool", "function", "hermes"};
constexpr std::array<std::string_view, 6> kVisionWords = {"vision",  "llava",    "moondream",
                                                          "pixtral", "bakllava", "minicpm-v"};
constexpr std::array<std::string_view, 4> kEmbeddingWords = {"embed", "nomic-embed", "bge", "e5-"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::vector<std::string> infer_features(std::string_view name, std::optional<std::string_view> extra) {
  const std::string lower = support::to_lower_unicode(name);
  bool embeddings = contains_any(lower, kEmbeddingWords);
  bool reasoning = contains_any(lower, kReasoningWords);
  bool tools = contains_any(lower, kToolWords);
  bool vision = contains_any(lower, kVisionWords);
  // The second text can only switch tools and vision on; embeddings and reasoning rest on the name
  // alone. The name "Qwen3-Tools" with an extra text holding "<image>" gives reasoning, tools and
  // vision.
  if (extra) {
    const std::string extra_lower = support::to_lower_unicode(*extra);
    tools = tools || extra_lower.find("tool") != std::string::npos || extra_lower.find("<tools>") != std::string::npos;
    vision =
        vision || extra_lower.find("vision") != std::string::npos || extra_lower.find("<image>") != std::string::npos;
  }
  // Pushed in ascending byte order.
  std::vector<std::string> out;
  if (embeddings) out.emplace_back("embeddings");
  if (reasoning) out.emplace_back("reasoning");
  if (tools) out.emplace_back("tools");
  if (vision) out.emplace_back("vision");
  return out;
}

nlohmann::json widened(float v) {
  // JSON has no NaN or infinity, so the check comes before the value is stored.
  return std::isfinite(v) ? nlohmann::json(static_cast<double>(v)) : nlohmann::json(nullptr);
}

boost::asio::awaitable<support::Result<std::string>> fetch_text(http::Client client, http::Request request,
                                                                std::string prefix) {
  auto streamed = co_await client.stream(std::move(request));
  if (!streamed) co_return support::fail(std::move(streamed).error().text);
  // The body is read before the status is judged, because a refusal's text quotes it.
  auto read = co_await streamed->read_all();
  if (!streamed->is_success())
    co_return support::fail(status_failure(prefix, streamed->status(), read ? *read : std::string()));
  // Reached only with a success status: a body that breaks off is then a failure, not a shortened
  // text.
  if (!read) co_return support::fail(std::move(read).error().text);
  co_return std::move(*read);
}

}  // namespace lumivane::adapters

namespace lumivane::json {

void Codec<adapters::ModelCapabilities>::write(Writer& w, const adapters::ModelCapabilities& v) {
  w.begin_object();
  w.key("features");
  w.begin_array();
  for (const std::string& f : v.features) w.string(f);
  w.end_array();
  w.key("options");
  w.value(v.options);
  // Unlike metadata, options are written even when null.
  if (!v.metadata.is_null()) {
    w.key("metadata");
    w.value(v.metadata);
  }
  w.end_object();
}

}  // namespace lumivane::json
