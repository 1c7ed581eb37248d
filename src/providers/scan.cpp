#include "providers/scan.hpp"

#include <algorithm>

#include "config/settings.hpp"

namespace lumivane::providers::scan {

void begin(Tracker* tracker, const config::Settings& settings) {
  if (!tracker) return;
  std::vector<std::string> pending;
  if (settings.ollama_enabled) pending.emplace_back("Ollama");
  if (settings.lmstudio_enabled) pending.emplace_back("LM Studio");
  for (const auto& p : settings.custom_providers)
    if (p.enabled) pending.push_back(p.name);
  tracker->with([&](state::ProviderScan& scan) {
    scan.total = pending.size();
    scan.done = 0;
    scan.pending = std::move(pending);
    scan.finished = false;
  });
}

void mark_done(Tracker* tracker, std::string_view label) {
  if (!tracker) return;
  tracker->with([&](state::ProviderScan& scan) {
    scan.done += 1;
    auto it = std::find(scan.pending.begin(), scan.pending.end(), label);
    if (it != scan.pending.end()) scan.pending.erase(it);
  });
}

boost::asio::awaitable<adapters::Inventory> tracked(Tracker* tracker, std::string label,
                                                    boost::asio::awaitable<adapters::Inventory> future) {
  adapters::Inventory result = co_await std::move(future);
  mark_done(tracker, label);
  co_return result;
}

}  // namespace lumivane::providers::scan
