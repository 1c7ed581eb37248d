/*
 * Builds what the provider adapters share: a failed listing's inventory, request headers, clients
 * and failure texts. A token is trimmed in bearer_headers and then checked byte by byte in
 * authorization_header; either step may give empty headers instead of an error. The coroutines at
 * the end are defaults that a provider can override.
 */
#include "adapters/provider.hpp"

#include <utility>

#include "http/status.hpp"
#include "support/text.hpp"

namespace lumivane::adapters {

Inventory not_connected(std::string error, bool enabled) {
  Inventory inv;
  inv.status.connected = false;
  inv.status.error = std::move(error);
  inv.status.enabled = enabled;
  return inv;
}

http::Headers authorization_header(std::string value) {
  // The unsigned type matters: as negative signed chars, UTF-8 bytes would fall below 0x20 and be
  // refused.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return {};
  }
  http::Headers h;
  h.set("Authorization", std::move(value));
  return h;
}

http::Headers bearer_headers(std::optional<std::string_view> token) {
  if (!token) return {};
  const std::string_view trimmed = support::trim_unicode(*token);
  // Tested after trimming, so a token of spaces alone sends no header.
  if (trimmed.empty()) return {};
  std::string value = "Bearer ";
  value += trimmed;
  return authorization_header(std::move(value));
}

http::Client make_client(ClientLimits limits, http::Headers headers) {
  return http::Client(http::ClientOptions{limits.connect, limits.total, std::move(headers)});
}

std::string decoding_failure(const json::ReadError& e) {
  std::string text(kDecodingFailurePrefix);
  text += e.positioned();
  return text;
}

std::string status_failure(std::string_view prefix, int status, std::string_view body) {
  std::string text(prefix);
  text += http::status_text(status);
  text += ' ';
  text += body;
  return text;
}

boost::asio::awaitable<const NativePull*> Provider::pull_now() { co_return native_pull(); }

boost::asio::awaitable<std::optional<float>> Provider::load_progress(std::string) { co_return std::nullopt; }

}  // namespace lumivane::adapters
