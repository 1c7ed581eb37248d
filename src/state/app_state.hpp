#pragma once
// The one piece of mutable state the whole backend shares, built once at start-up from the
// loaded settings and handed around as a reference-counted handle.
//
// Lock order wherever several parts are held together: `status` is read and released first;
// then `inferences` and `loads` are read together (`inferences` taken first, released last);
// then `status` is written. `inferences` is always released before `inference_aborts` is
// taken. No guard is held across a provider call.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "config/settings.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/rwlock.hpp"
#include "runtime/task.hpp"
#include "state/activity.hpp"
#include "state/overlay.hpp"
#include "state/status.hpp"

namespace lumivane::state {

// A value behind an ordinary mutex, never held across a suspension point.
template <class T>
class Guarded {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct AppState {
  explicit AppState(config::Settings initial) : AppState(initial.server_port, std::move(initial)) {}

  // Builds the shared state; `configured_port` and `bound_port` start at `server_port`.
  static std::shared_ptr<AppState> create(config::Settings settings);

  runtime::RwLock<config::Settings> settings;
  runtime::RwLock<StatusSnapshot> status;
  runtime::RwLock<InferenceMap> inferences;
  runtime::RwLock<std::unordered_map<std::string, runtime::AbortHandle>> inference_aborts;
  runtime::RwLock<LoadMap> loads;
  runtime::Broadcast status_tx;
  std::atomic<std::uint64_t> ws_clients{0};
  std::atomic<std::uint64_t> configured_port;
  std::atomic<std::uint64_t> bound_port;
  runtime::RwLock<std::optional<runtime::TaskHandle>> poller_task;
  runtime::RwLock<std::optional<runtime::TaskHandle>> server_task;
  runtime::RwLock<std::unordered_map<std::string, PullJob>> pull_jobs;
  Guarded<ProviderScan> provider_scan;
  std::atomic<std::uint32_t> next_inference_seq{1};
  std::atomic<bool> dashboard_visible{false};
  std::atomic<bool> shutting_down{false};

  // Held by every writer of the settings across "write the file + store the live value",
  // so the file and the live settings never disagree.
  runtime::RwLock<std::monostate> settings_save;

 private:
  AppState(std::uint16_t port, config::Settings initial);
};

using SharedState = std::shared_ptr<AppState>;

// A copy of the live settings, taken under the read lock.
boost::asio::awaitable<config::Settings> settings_snapshot(SharedState state);

// Saves `settings` (the file first, on the blocking pool) and, on success, makes the saved
// copy the live settings; both under the settings-save lock. Returns the saved copy or the
// save's error text.
struct StoreResult {
  std::optional<config::Settings> saved;
  std::string error;
  explicit operator bool() const { return saved.has_value(); }
};
boost::asio::awaitable<StoreResult> save_and_store_settings(SharedState state, config::Settings settings);

// Applies `change` to a copy of the live settings, saves it and stores the saved copy as the
// live settings, all under the settings-save lock, so no other writer's change is lost in
// between (window size, launch memory, discovery).
// With `keep_on_failure`, a failed save still makes the changed copy live (discovery and the
// launch memory: the change stays for this run, the error is the caller's to report).
boost::asio::awaitable<StoreResult> update_and_save_settings(SharedState state,
                                                             std::function<void(config::Settings&)> change,
                                                             bool keep_on_failure = false);

}  // namespace lumivane::state
