/*
 * Keeps cut-off loads until a status report lists an instance to unload or their time runs out,
 * with at most one entry per provider and model.
 */
#include "state/cancelled_loads.hpp"

#include <algorithm>
#include <utility>

namespace lumivane::state {

namespace {

template <class E>
bool names(const E& e, std::string_view provider, std::string_view model) {
  return e.provider == provider && e.model == model;
}

}  // namespace

void CancelledLoads::add(std::string provider, std::string model, std::optional<std::string> loaded_before,
                         time_point now) {
  // Must come before the push, which moves the strings that this call compares.
  forget(provider, model);
  entries_.push_back(Entry{std::move(provider), std::move(model), std::move(loaded_before), now + kKeepFor});
}

void CancelledLoads::renew(std::string_view provider, std::string_view model, time_point now) {
  for (Entry& e : entries_)
    if (names(e, provider, model)) e.until = now + kKeepFor;
}

void CancelledLoads::forget(std::string_view provider, std::string_view model) {
  std::erase_if(entries_, [&](const Entry& e) { return names(e, provider, model); });
}

std::vector<LoadDrop> CancelledLoads::take_listed(const StatusSnapshot& report, time_point now) {
  std::vector<LoadDrop> drops;
  std::erase_if(entries_, [&](const Entry& e) {
    // The deadline itself counts as expired, so such an entry goes without a drop even if the
    // report lists its model.
    if (e.until <= now) return true;
    for (const ModelRecord& m : report.models) {
      if (m.provider != e.provider || m.name != e.model || !m.loaded || m.loading) continue;
      // With no earlier instance recorded, any non-empty id qualifies; otherwise the scan goes on
      // to further records of the same model.
      if (!m.instance_id || m.instance_id->empty() || m.instance_id == e.loaded_before) continue;
      drops.push_back(LoadDrop{e.provider, e.model, *m.instance_id});
      return true;
    }
    return false;
  });
  return drops;
}

}  // namespace lumivane::state
