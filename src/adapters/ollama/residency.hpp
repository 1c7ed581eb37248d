#pragma once
// Whether Ollama still holds a model in memory, and the wait after an unload until it has
// really let the model go.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "adapters/ollama/ollama.hpp"
#include "http/client.hpp"
#include "runtime/clock.hpp"

namespace lumivane::adapters::ollama::residency {

// What an unload reports when Ollama accepted it but still lists the model after the wait.
inline constexpr std::string_view kStillLoadedNotice =
    "Ollama accepted the unload but kept the model loaded: requests are still in flight "
    "(possibly clients connected to Ollama directly, outside Lumivane). It unloads once they finish.";

// One pass of the poll (limits.residency_check: no connect limit of its own, total 5 s), the
// token as default header.
http::Client http(std::optional<std::string_view> token, const Limits& limits = kLimits);

// Whether a parsed /api/ps body lists `model`: an element of its `models` array whose string
// `name`, or else whose string `model`, names it (ollama::same_model_name).
bool ps_lists_model(const nlohmann::json& body, std::string_view model);

// One check: GET {base}/api/ps with a fresh client. A failed request or a body that is not
// JSON counts as still resident; the status code is not looked at.
boost::asio::awaitable<bool> is_resident(Server server, std::string model);

// Checks at once, then every limits.unload_poll_gap (250 ms) until the model is gone (success)
// or limits.unload_wait (3 s) has passed since the start (failure with kStillLoadedNotice).
boost::asio::awaitable<support::Result<void>> wait_until_unloaded(Server server, std::string model,
                                                                  runtime::Clock& clock = runtime::system_clock());

}  // namespace lumivane::adapters::ollama::residency
