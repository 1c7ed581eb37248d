/*
 * Works out the two service addresses from environment values, with the public defaults as
 * fallback. endpoints reads the variables once, so later changes to the environment have no
 * effect.
 */
#include "registry/endpoints.hpp"

#include <cstdlib>

#include "support/text.hpp"

namespace lumivane::registry {
namespace {

std::string address(std::optional<std::string_view> value, std::string_view fallback) {
  std::string_view v = value ? support::trim_ascii_space(*value) : std::string_view();
  // Spaces go first so that a slash before them is trimmed as well. A value of only "/" ends up
  // empty and takes the fallback.
  v = support::trim_trailing(v, '/');
  return std::string(v.empty() ? fallback : v);
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

// The prefix up to "+" is 15 characters long, and the closing bracket makes 16 beyond the project
// address.
static_assert(USER_AGENT.starts_with("Lumivane/1.0 (+") && USER_AGENT.substr(15, PROJECT_URL.size()) == PROJECT_URL &&
                  USER_AGENT.size() == 16 + PROJECT_URL.size() && USER_AGENT.back() == ')',
              "the User-Agent names the project's address");

Endpoints endpoints_from(std::optional<std::string_view> hf_endpoint, std::optional<std::string_view> ollama_site) {
  return Endpoints{address(hf_endpoint, DEFAULT_HF_BASE_URL), address(ollama_site, DEFAULT_OLLAMA_SITE_URL)};
}

const Endpoints& endpoints() {
  static const Endpoints e = endpoints_from(env("HF_ENDPOINT"), env("LUMIVANE_OLLAMA_SITE_URL"));
  return e;
}

namespace {
// Read while the program starts, before any thread of ours runs.
[[maybe_unused]] const Endpoints& kReadAtStart = endpoints();
}  // namespace

}  // namespace lumivane::registry
