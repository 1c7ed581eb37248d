#pragma once
// What one model can do and how it is configured, as every provider answers it: the reply type,
// the features a model name reveals, and the request helpers the providers' capabilities calls
// share.
//
// Numbers inside `options` and `metadata`: integer settings and counters are JSON integers;
// 32-bit floats are widened to 64 bits before they go in (0.7 is written 0.699999988079071);
// values parsed from Ollama's parameter text are 64-bit floats (4096 is written 4096.0); a
// non-finite float is null. Object keys come out in ascending byte order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "json/reader.hpp"
#include "support/result.hpp"

namespace lumivane::adapters {

// Written as {"features":[...],"options":...,"metadata":...}; `metadata` is left out when it
// is null (every provider gives an object).
struct ModelCapabilities {
  std::vector<std::string> features;  // "embeddings", "reasoning", "tools", "vision" (sorted)
  nlohmann::json options;
  nlohmann::json metadata;
  bool operator==(const ModelCapabilities&) const = default;
};

// Features named by words in the lower-cased model name (substring matches, so "o1" and
// "r1" match inside other words), plus "tools" / "vision" when the lower-cased `extra`
// contains "tool" or "<tools>" / "vision" or "<image>". Sorted, without repeats.
std::vector<std::string> infer_features(std::string_view name, std::optional<std::string_view> extra = std::nullopt);

// A 32-bit float widened to 64 bits; null when it is not finite.
nlohmann::json widened(float v);

// Sends the request and reads the whole answer: its body on a 2xx status, else the failure
// "{prefix}{code} {reason} {body}" (a body that cannot be read counts as empty), or the
// client's description when no answer came.
boost::asio::awaitable<support::Result<std::string>> fetch_text(http::Client client, http::Request request,
                                                                std::string prefix);

}  // namespace lumivane::adapters

namespace lumivane::json {
template <>
struct Codec<adapters::ModelCapabilities> {
  static void write(Writer& w, const adapters::ModelCapabilities& v);
};
}  // namespace lumivane::json
