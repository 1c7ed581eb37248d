#pragma once
// Loads that a force-stop cut off while their provider was still carrying them out, kept for a
// provider that can drop such a model only once the load has ended and lists it: LM Studio
// unloads an instance, and the instance of a load has no id before the load ends.
//
// An entry names the provider and the model, the instance of that model that was already
// loaded before (never the one to drop) and how long it is kept: kKeepFor from the force-stop,
// and kKeepFor again from the end of the cut-off load's own request. A new load of the model
// forgets it, since the model is wanted again.
//
// Runtime thread only.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/status.hpp"

namespace lumivane::state {

// One instance to unload.
struct LoadDrop {
  std::string provider;
  std::string model;
  std::string instance_id;
  bool operator==(const LoadDrop&) const = default;
};

class CancelledLoads {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kKeepFor{60};

  // Records a cut-off load of `model` on `provider` (replacing an entry of the same model), with
  // the instance that the providers' last report showed loaded, if any.
  void add(std::string provider, std::string model, std::optional<std::string> loaded_before, time_point now);
  // The cut-off load's request has ended: an entry of the model is kept kKeepFor from `now`.
  void renew(std::string_view provider, std::string_view model, time_point now);
  // A new load of the model: its entry goes.
  void forget(std::string_view provider, std::string_view model);
  // What a fresh report calls for: one drop for every entry whose provider and model (compared
  // exactly) the report lists loaded, not loading, with an instance id other than the one
  // loaded before. Those entries are forgotten, and so is every entry kept past `now`.
  std::vector<LoadDrop> take_listed(const StatusSnapshot& report, time_point now);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string provider;
    std::string model;
    std::optional<std::string> loaded_before;
    time_point until;
  };
  std::vector<Entry> entries_;
};

}  // namespace lumivane::state
