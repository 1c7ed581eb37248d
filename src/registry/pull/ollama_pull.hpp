#pragma once
// The run of a download job whose answer streams its progress (Ollama's pull, POST {base}/api/pull)
// with {"name":…,"stream":true}: the progress lines of the answer mirrored into the job, one
// update per line.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/provider.hpp"
#include "registry/pull/limits.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace lumivane::registry::pull {

inline constexpr std::string_view kOllamaEndedWithoutSuccess =
    "Ollama pull ended without success — check Ollama is running and the model name is valid";

// "Ollama pull stalled: no data for {span}"
std::string ollama_stalled_message(std::chrono::milliseconds silence);

// Sets the job "downloading", asks the server to pull `name` at {base_url}{pull.path} (a client
// without time-outs, the token as bearer header) and applies every progress line (ollama_progress.hpp). Succeeds,
// setting "completed" and 100 percent, when the body ends after a line reported success. Fails
// with the client's error text, "Ollama pull failed: {status} {body}" for a non-2xx answer, a
// line's `error`, the stall text when the server is silent for limits.ollama_silence on
// `clock`, or kOllamaEndedWithoutSuccess.
boost::asio::awaitable<support::Result<void>> run_ollama_pull(state::SharedState state, std::string job_id,
                                                              adapters::NativePull pull, std::string base_url,
                                                              std::optional<std::string> token, std::string name,
                                                              runtime::Clock& clock = runtime::system_clock(),
                                                              Limits limits = kLimits);

}  // namespace lumivane::registry::pull
