#pragma once
// The boot-time provider scan progress (kept by the status service): which providers the first
// status refresh is still waiting for.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/provider.hpp"
#include "state/app_state.hpp"

namespace lumivane::config {
struct Settings;
}

namespace lumivane::providers::scan {

// The shared scan progress; a null tracker means "not tracked".
// The status service keeps it; touched only on the runtime thread.
using Tracker = state::ProviderScan;

// Starts a new scan: pending = "Ollama" and "LM Studio" when enabled, then the names of the
// enabled custom providers in list order; total = their number, done 0, not finished.
void begin(Tracker* tracker, const config::Settings& settings);

// Counts one finished provider: done + 1 and the first pending entry equal to `label` removed.
void mark_done(Tracker* tracker, std::string_view label);

// Awaits `future`, then marks `label` done (when tracked); yields the future's result.
boost::asio::awaitable<adapters::Inventory> tracked(Tracker* tracker, std::string label,
                                                    boost::asio::awaitable<adapters::Inventory> future);

}  // namespace lumivane::providers::scan
