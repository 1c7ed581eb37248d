#include "adapters/provider.hpp"

#include <utility>

#include "support/text.hpp"

namespace lumivane::adapters {

http::Headers authorization_header(std::string value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return {};
  }
  http::Headers h;
  h.set("Authorization", std::move(value));
  return h;
}

http::Headers bearer_headers(std::optional<std::string_view> token) {
  if (!token) return {};
  std::string trimmed = support::trim_unicode_whitespace(*token);
  if (trimmed.empty()) return {};
  return authorization_header("Bearer " + trimmed);
}

http::Client make_client(std::optional<std::chrono::milliseconds> connect,
                         std::optional<std::chrono::milliseconds> total, http::Headers headers) {
  return http::Client(http::ClientOptions{connect, total, std::move(headers)});
}

}  // namespace lumivane::adapters
