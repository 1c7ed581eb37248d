/*
 * Builds the HTTP clients and the bearer header for LM Studio calls; the clients take nothing from
 * the settings, so the token reaches a request only through the headers made here.
 */
#include "adapters/lmstudio.hpp"

#include <chrono>

#include "adapters/ollama.hpp"
#include "config/settings.hpp"

namespace lumivane::adapters::lmstudio {

using namespace std::chrono_literals;

// ---- clients and headers -----------------------------------------------------------------

http::Client client(const config::Settings&) { return ollama::detail::build_client(2000ms, 8000ms, {}); }

http::Client load_client() { return ollama::detail::build_client(5000ms, std::nullopt, {}); }

http::Headers auth_headers(const config::Settings& settings) {
  if (!settings.lmstudio_token) return {};
  return ollama::authorization_header("Bearer " + *settings.lmstudio_token);
}

}  // namespace lumivane::adapters::lmstudio
