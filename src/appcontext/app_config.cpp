/*
 * Parses the version during compilation, so a malformed one stops the build, and puts the updater
 * configuration together at its first use, after which updater() and updater_json() read the same
 * object.
 */
#include "appcontext/app_config.hpp"

#include <nlohmann/json.hpp>

namespace lumivane::appcontext {

namespace {

constexpr std::string_view kUpdateHost = LUMIVANE_UPDATE_HOST;
constexpr std::string_view kUpdatePubkey = LUMIVANE_UPDATE_PUBKEY;

// Removes the digits it reads from `text`, so the next call starts right after them.
constexpr bool parse_part(std::string_view& text, unsigned& out) {
  out = 0;
  std::size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') out = out * 10 + static_cast<unsigned>(text[i++] - '0');
  if (i == 0) return false;
  text.remove_prefix(i);
  return true;
}

constexpr SemanticVersion parse_version(std::string_view text) {
  SemanticVersion v;
  // The chain stops at the first mismatch, and each comma expression drops the dot before the next
  // number: "1.4.2" gives 1, 4 and 2, while "1.4" and "1.4.2-rc" give 0.0.0.
  const bool ok = parse_part(text, v.major) && !text.empty() && text.front() == '.' &&
                  (text.remove_prefix(1), parse_part(text, v.minor)) && !text.empty() && text.front() == '.' &&
                  (text.remove_prefix(1), parse_part(text, v.patch)) && text.empty();
  return ok ? v : SemanticVersion{0, 0, 0};
}

constexpr SemanticVersion kParsed = parse_version(kVersion);
// 0.0.0 doubles as the parser's failure value, so that exact text has to be let through
// separately.
static_assert(kParsed != SemanticVersion{0, 0, 0} || kVersion == "0.0.0", "VERSION must be MAJOR.MINOR.PATCH");

UpdaterConfig make_updater() {
  UpdaterConfig c;
  if (!kUpdateHost.empty()) {
    c.endpoints.push_back("https://" + std::string(kUpdateHost) + "/" + std::string(kPackageName) +
                          "/releases/latest.json");
  }
  c.pubkey = std::string(kUpdatePubkey);
  // A host without a key, or a key without a host, leaves the updater inactive.
  c.active = !c.endpoints.empty() && !c.pubkey.empty();
  c.dialog = false;
  return c;
}

}  // namespace

SemanticVersion version() { return kParsed; }

const UpdaterConfig& updater() {
  static const UpdaterConfig config = make_updater();
  return config;
}

std::string updater_json() {
  const UpdaterConfig& c = updater();
  nlohmann::ordered_json j;
  j["active"] = c.active;
  j["dialog"] = c.dialog;
  j["endpoints"] = c.endpoints;
  j["pubkey"] = c.pubkey;
  return j.dump();
}

}  // namespace lumivane::appcontext
