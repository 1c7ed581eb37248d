#pragma once
// The time limits of download jobs, in one place. The defaults are the real limits; tests pass
// shorter ones and a clock of their own.
#include <chrono>

namespace lumivane::registry::pull {

struct Limits {
  // Pause between the end of one LM Studio status poll and the start of the next.
  std::chrono::milliseconds lmstudio_poll{800};
  // An LM Studio download fails when neither its status text nor its downloaded bytes changed
  // for this long (a paused download included) ...
  std::chrono::milliseconds lmstudio_stall{std::chrono::minutes{30}};
  // ... or when for this long no status answer was a readable 2xx answer. This also bounds a
  // single LM Studio request.
  std::chrono::milliseconds lmstudio_unanswered{std::chrono::minutes{2}};
  // An Ollama pull fails when its server sends nothing for this long, before answering or
  // between two pieces of the body.
  std::chrono::milliseconds ollama_silence{std::chrono::minutes{10}};
};

inline constexpr Limits kLimits{};

}  // namespace lumivane::registry::pull
