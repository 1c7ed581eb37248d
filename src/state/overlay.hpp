#pragma once
// Lays the activities only the backend knows about (gateway requests in flight, model loads
// in progress) over a status snapshot built from the providers' own data.
#include <string>
#include <string_view>
#include <unordered_map>

#include "state/activity.hpp"
#include "state/status.hpp"

namespace lumivane::state {

using InferenceMap = std::unordered_map<std::string, InferenceActivity>;
using LoadMap = std::unordered_map<std::string, LoadActivity>;

namespace overlay {

// The name under which `provider` lists the model a client asked for as `model` (other
// letter case, with or without a ":tag"), or `model` unchanged when nothing matches.
std::string canonicalize_model_name(const StatusSnapshot& snapshot, std::string_view provider, std::string_view model);

// Fills the records' runtime fields from the activities and recomputes the totals.
void merge_runtime_overlays(StatusSnapshot& snapshot, const InferenceMap& inferences, const LoadMap& loads);

// Rank of a request phase when choosing the request a record shows.
int phase_rank(std::string_view phase);

}  // namespace overlay
using overlay::canonicalize_model_name;
using overlay::merge_runtime_overlays;
}  // namespace lumivane::state
