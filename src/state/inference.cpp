/*
 * Tracks requests in flight in a map keyed by id, keeps their abort handles in a second map under
 * the same ids, and publishes the status with the activities laid over it. A request enters
 * through mark_inference_start, may get a handle from register_inference_abort, and leaves through
 * mark_inference_end or force_abort_inferences. Publishing merges, stores and then broadcasts. The
 * map locks end with their short scopes before a publish starts, because the merge reads the same
 * request map.
 */
#include "state/inference.hpp"

#include <vector>

#include "support/log.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace lumivane::state::inference {
namespace {

constexpr std::string_view kLogTarget = "lumivane::state";

// Copy of the stored status with the activities laid over it (lock order: status read and
// released; then inferences and loads read together).
boost::asio::awaitable<StatusSnapshot> merged_copy(const SharedState& state) {
  StatusSnapshot copy;
  {
    auto status = co_await state->status.read();
    copy = *status;
  }
  auto inferences = co_await state->inferences.read();
  auto loads = co_await state->loads.read();
  merge_runtime_overlays(copy, *inferences, *loads);
  co_return copy;
}

}  // namespace

boost::asio::awaitable<std::string> mark_inference_start(SharedState state, std::string provider, std::string model,
                                                         std::string phase) {
  std::string id = support::new_uuid_v4();
  // The overlay later sorts a record's requests by this number, as neither the random id nor the
  // map gives an order.
  const std::uint32_t seq = state->next_inference_seq.fetch_add(1);
  {
    auto inferences = co_await state->inferences.write();
    InferenceActivity a;
    a.id = id;
    a.provider = std::move(provider);
    a.model = std::move(model);
    a.started_at = support::rfc3339_now();
    a.phase = std::move(phase);
    a.seq = seq;
    (*inferences)[id] = std::move(a);
  }
  co_await publish_merged_status(state);
  co_return id;
}

boost::asio::awaitable<void> register_inference_abort(SharedState state, std::string id, runtime::AbortHandle handle) {
  bool registered;
  {
    auto inferences = co_await state->inferences.read();
    registered = inferences->count(id) != 0;
  }
  // With no entry the request is already over, so nothing would come later to remove a stored
  // handle.
  if (!registered) {
    handle.abort();
    co_return;
  }
  {
    auto aborts = co_await state->inference_aborts.write();
    (*aborts)[id] = handle;
  }
  // The request may have ended between the check and the insert: then nobody would ever
  // remove the handle, so take it out again here.
  bool still_registered;
  {
    auto inferences = co_await state->inferences.read();
    still_registered = inferences->count(id) != 0;
  }
  if (!still_registered) {
    auto aborts = co_await state->inference_aborts.write();
    aborts->erase(id);
  }
}

boost::asio::awaitable<void> mark_inference_end(SharedState state, std::string id) {
  {
    // The request goes before its handle: a registration running in between either stores its
    // handle in time for the erase below, or finds the request gone on its second check and takes
    // the handle out itself.
    auto inferences = co_await state->inferences.write();
    inferences->erase(id);
  }
  {
    auto aborts = co_await state->inference_aborts.write();
    aborts->erase(id);
  }
  co_await publish_merged_status(state);
}

boost::asio::awaitable<std::uint64_t> force_abort_inferences(SharedState state, std::string provider,
                                                             std::string model) {
  // The ids are collected first because the loop below erases from the same map, under a write
  // lock taken anew for each id.
  std::vector<std::string> ids;
  {
    auto inferences = co_await state->inferences.read();
    for (const auto& [id, a] : *inferences)
      if (a.provider == provider && a.model == model) ids.push_back(id);
  }
  for (const auto& id : ids) {
    {
      auto inferences = co_await state->inferences.write();
      inferences->erase(id);
    }
    // Holds the handle outside the lock's scope, so that the abort runs after the lock is
    // released.
    std::optional<runtime::AbortHandle> handle;
    {
      auto aborts = co_await state->inference_aborts.write();
      if (auto it = aborts->find(id); it != aborts->end()) {
        handle = std::move(it->second);
        aborts->erase(it);
      }
    }
    if (handle) handle->abort();
  }
  if (!ids.empty()) co_await publish_merged_status(state);
  co_return ids.size();
}

boost::asio::awaitable<void> publish_merged_status(SharedState state) {
  StatusSnapshot merged = co_await merged_copy(state);
  merged.updated_at = support::rfc3339_now();
  // The text is made before the snapshot is moved into the stored status, as it cannot be relied
  // on afterwards.
  std::string text = snapshot_to_json(merged);
  {
    auto status = co_await state->status.write();
    *status = std::move(merged);
  }
  if (text.empty()) {
    // Never broadcast an empty text in place of a snapshot.
    support::log_error(kLogTarget, "status snapshot could not be written as JSON");
    co_return;
  }
  state->status_tx.send(std::move(text));
}

boost::asio::awaitable<StatusSnapshot> status_with_active_inferences(SharedState state) {
  co_return co_await merged_copy(state);
}

}  // namespace lumivane::state::inference
