#pragma once
// The state the whole backend shares, built once at start-up from the loaded settings and
// handed around as a reference-counted handle: the live settings, the status publisher with
// the activities in flight, the long-lived tasks, the download jobs, the force-stopped loads
// whose models are still to be dropped, and what the live channel knows of its viewers.
//
// Only the runtime thread touches it (one thread runs every coroutine, so the event loop is
// the serializer and nothing here is locked), except the port numbers and what the server
// start learnt about its listeners, which other threads may read.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "config/settings.hpp"
#include "runtime/clock.hpp"
#include "state/cancelled_loads.hpp"
#include "state/pull_jobs.hpp"
#include "state/settings_store.hpp"
#include "state/status_service.hpp"
#include "state/task_registry.hpp"

namespace lumivane::providers {
class ProviderSet;
}

namespace lumivane::state {

// The live channel's clients, which pace the status poller.
struct Viewers {
  std::uint64_t ws_clients = 0;
  // Whether a dashboard page is visible; set by each new connection and by visibility reports.
  bool dashboard_visible = false;
};

// Who answers at [::1] on the bound port.
enum class Ipv6Loopback : std::uint8_t {
  Absent,   // the machine has no IPv6 loopback: host names of this machine reach 127.0.0.1 only
  Served,   // this server listens there too
  Foreign,  // the bind failed: another program may be there, so only 127.0.0.1 is ours
};

// Where the gateway runs its relays (a /v1 stream's upstream transfer, its reading and the writes
// to its client): `next` gives a relay loop's executor each call, `home` is the runtime's
// executor, where a relay hands what it reports to the state. Unset (no `next`): the relays run
// on the runtime thread, as everything else.
struct RelayLoops {
  boost::asio::any_io_executor home;
  std::function<boost::asio::any_io_executor()> next;
  // How many chats in flight (the new one included) stay on the runtime thread; those beyond go
  // to a relay loop. A hand-off costs more than it gains until the relays would crowd out the
  // forwarding of new requests.
  std::size_t kept_home = 4;
  explicit operator bool() const { return static_cast<bool>(next); }
};

struct AppState : std::enable_shared_from_this<AppState> {
  // `configured_port` and `bound_port` start at the settings' `server_port`.
  explicit AppState(config::Settings initial);

  static std::shared_ptr<AppState> create(config::Settings settings);

  SettingsStore settings;
  StatusService status;
  TaskRegistry tasks;
  PullJobs pull_jobs;
  CancelledLoads cancelled_loads;
  Viewers viewers;
  std::atomic<std::uint64_t> configured_port;
  std::atomic<std::uint64_t> bound_port;
  // Written by the server start before the serve task runs (any thread may read them): whether
  // it listens on every interface, and who answers at [::1] on its port.
  std::atomic<bool> serves_lan{false};
  std::atomic<Ipv6Loopback> ipv6_loopback{Ipv6Loopback::Absent};
  // The development server's origin while the windows load the dashboard from it, else
  // nothing; set by the desktop shell before the server starts. Unset: no development server.
  std::function<std::optional<std::string>()> dev_page_origin;
  // The provider instances of the settings in force, kept across calls; the providers layer
  // makes it on first use (providers::provider_set).
  std::shared_ptr<providers::ProviderSet> providers;
  // The time the relays pace their progress publications by (tests put a manual clock here).
  runtime::Clock* clock = &runtime::system_clock();
  // Set before the server starts; unset in tests that do not ask for relay loops.
  RelayLoops relay_loops;
};

using SharedState = std::shared_ptr<AppState>;

}  // namespace lumivane::state
