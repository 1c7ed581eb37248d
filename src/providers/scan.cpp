/*
 * Keeps the progress of a provider scan in a tracker that the caller owns. begin resets it and
 * queues the enabled providers; tracked then awaits one provider's request and reports to
 * mark_done, whatever the inventory says.
 */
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
  tracker->total = pending.size();
  tracker->done = 0;
  tracker->pending = std::move(pending);
  tracker->finished = false;
}

void mark_done(Tracker* tracker, std::string_view label) {
  if (!tracker) return;
  // The count rises even if the label matches no pending entry, so callers must pass the same
  // names that begin queued.
  tracker->done += 1;
  auto it = std::find(tracker->pending.begin(), tracker->pending.end(), label);
  if (it != tracker->pending.end()) tracker->pending.erase(it);
}

boost::asio::awaitable<adapters::Inventory> tracked(Tracker* tracker, std::string label,
                                                    boost::asio::awaitable<adapters::Inventory> future) {
  adapters::Inventory result = co_await std::move(future);
  mark_done(tracker, label);
  co_return result;
}

}  // namespace lumivane::providers::scan
