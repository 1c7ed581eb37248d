#pragma once
// In-memory records of what the backend itself has going on a provider: a gateway request
// in flight and a model load started through the management API. Never serialised; they
// are merged into the status snapshot before it is published.
#include <cstdint>
#include <optional>
#include <string>

namespace lumivane::state {

struct InferenceActivity {
  std::string id;  // random version-4 UUID
  std::string provider;
  std::string model;
  std::string started_at;  // RFC 3339
  std::string phase;
  std::optional<std::string> first_token_at;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint32_t seq = 0;
  float tokens_per_sec = 0;
  float progress_percent = 0;
};

struct LoadActivity {
  std::string provider;
  std::string model;
  std::string started_at;
  float progress_percent = 0;
};

// Key of a load: "{provider}:{model}", exactly (no case folding, no tag removal).
inline std::string load_key(const std::string& provider, const std::string& model) { return provider + ":" + model; }

}  // namespace lumivane::state
