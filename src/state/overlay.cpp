/*
 * Lays requests and loads over a snapshot's model records, changing it in place, and recomputes
 * the totals. The merge first assigns each request to a record, by exact key or else by canonical
 * name, and then fills the record's runtime fields from its group of requests. The token totals
 * come after that because they sum the fields just written. Loads are applied last.
 */
#include "state/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "support/text.hpp"

namespace lumivane::state::overlay {
namespace {

std::string record_key(const ModelRecord& r) { return r.provider + ":" + r.name; }

// n == m, or one is the other followed by ":" and a tag (both already lower-cased).
bool loose_match(std::string_view n, std::string_view m) {
  // The longer name must go on with a colon: "llama3:8b" matches "llama3", but "llama3.1" does
  // not.
  auto prefix_tag = [](std::string_view longer, std::string_view shorter) {
    return longer.size() > shorter.size() && longer.starts_with(shorter) && longer[shorter.size()] == ':';
  };
  return n == m || prefix_tag(n, m) || prefix_tag(m, n);
}

}  // namespace

int phase_rank(std::string_view phase) {
  if (phase == "generating") return 4;
  if (phase == "thinking") return 3;
  if (phase == "rerank" || phase == "embedding") return 2;
  if (phase == "processing") return 1;
  return 0;
}

// An equal name, ASCII case aside, wins outright. Among loose matches a sole candidate is taken,
// then the first one tagged ":latest", then the smallest name in byte order. With "llama3:8b" and
// "llama3:latest" listed, "Llama3" gives "llama3:latest".
std::string canonicalize_model_name(const StatusSnapshot& snapshot, std::string_view provider, std::string_view model) {
  auto belongs = [&](const ModelRecord& r) { return r.provider == provider; };
  for (const auto& r : snapshot.models) {
    if (belongs(r) && support::ascii_eq_ignore_case(r.name, model)) return r.name;
  }
  const std::string m = support::to_lower_unicode(model);
  std::vector<const ModelRecord*> candidates;
  for (const auto& r : snapshot.models) {
    if (belongs(r) && loose_match(support::to_lower_unicode(r.name), m)) candidates.push_back(&r);
  }
  if (candidates.empty()) return std::string(model);
  if (candidates.size() == 1) return candidates.front()->name;
  for (const auto* r : candidates) {
    if (support::to_lower_unicode(r->name).ends_with(":latest")) return r->name;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ModelRecord* a, const ModelRecord* b) { return a->name < b->name; });
  return candidates.front()->name;
}

void merge_runtime_overlays(StatusSnapshot& snapshot, const InferenceMap& inferences, const LoadMap& loads) {
  // Which record each request belongs to.
  std::unordered_set<std::string> record_keys;
  record_keys.reserve(snapshot.models.size());
  for (const auto& r : snapshot.models) record_keys.insert(record_key(r));

  std::unordered_map<std::string, std::vector<const InferenceActivity*>> by_record;
  for (const auto& [id, a] : inferences) {
    std::string own = a.provider + ":" + a.model;
    std::string key;
    if (record_keys.count(own)) {
      key = std::move(own);
    } else if (std::string canonical = a.provider + ":" + canonicalize_model_name(snapshot, a.provider, a.model);
               record_keys.count(canonical)) {
      key = std::move(canonical);
    } else {
      const std::string m = support::to_lower_unicode(a.model);
      for (const auto& r : snapshot.models) {
        if (r.provider == a.provider && loose_match(support::to_lower_unicode(r.name), m)) {
          key = record_key(r);
          break;
        }
      }
      // When no record matches, the request is grouped under its own key, which no record looks
      // up; it still counts in the totals of requests below.
      if (key.empty()) key = std::move(own);
    }
    by_record[key].push_back(&a);
  }

  // The records' runtime fields.
  for (auto& r : snapshot.models) {
    // Cleared before the lookup, so a record without requests also loses a list left by an earlier
    // merge.
    r.active_requests.clear();
    auto it = by_record.find(record_key(r));
    if (it == by_record.end()) continue;
    auto& requests = it->second;
    std::sort(requests.begin(), requests.end(),
              [](const InferenceActivity* a, const InferenceActivity* b) { return a->seq < b->seq; });
    r.processing = true;
    // All requests but one count as queued, so three give 2; a group is never empty, so the
    // subtraction cannot wrap.
    r.queue_count = static_cast<std::uint32_t>(requests.size() - 1);
    const InferenceActivity* primary = nullptr;
    float progress = 0.0f;
    for (const auto* q : requests) {
      r.active_requests.push_back(
          {std::to_string(q->seq), q->phase, q->progress_percent, q->completion_tokens, q->tokens_per_sec});
      // The list is sorted by sequence number, so a tie goes to the later request: with processing
      // 1, generating 2 and generating 3, request 3 becomes primary.
      if (!primary || phase_rank(q->phase) >= phase_rank(primary->phase)) primary = q;
      progress = std::fmax(progress, q->progress_percent);
    }
    if (!primary->phase.empty()) r.phase = primary->phase;
    if (primary->prompt_tokens != 0) r.prompt_tokens = primary->prompt_tokens;
    // Copied even when zero, while the neighbouring fields keep the record's value if the request
    // has none.
    r.completion_tokens = primary->completion_tokens;
    if (primary->tokens_per_sec > 0) r.tokens_per_sec = primary->tokens_per_sec;
    if (progress > 0) r.load_percent = std::fmax(r.load_percent, progress);
  }

  // The totals.
  ActivitySnapshot& act = snapshot.activity;
  act.any_processing = !inferences.empty();
  // Not the sum of the records' queues: two requests on one model and one on another give 2 here,
  // but 1 and 0 there.
  act.total_queue = inferences.empty() ? 0 : static_cast<std::uint32_t>(inferences.size() - 1);
  act.total_prompt_tokens = 0;
  act.total_completion_tokens = 0;
  for (const auto& r : snapshot.models) {
    act.any_processing = act.any_processing || r.processing;
    act.total_prompt_tokens += r.prompt_tokens;
    act.total_completion_tokens += r.completion_tokens;
  }

  // The loads, by exact key only.
  if (!snapshot.models.empty() && !loads.empty()) {
    for (auto& r : snapshot.models) {
      auto it = loads.find(record_key(r));
      if (it == loads.end()) continue;
      r.loading = true;
      // Replaces the value outright, even a higher one taken from request progress above.
      r.load_percent = it->second.progress_percent;
    }
  }
  act.any_loading = !loads.empty();
  for (const auto& r : snapshot.models) act.any_loading = act.any_loading || r.loading;
}

}  // namespace lumivane::state::overlay
