#pragma once
// The status refresh of all providers: one call asks Ollama, LM Studio and every custom
// provider at the same time and assembles a fresh status snapshot; and the provider test.
//
// Everything runs inside the caller's task (the requests of one refresh are awaited together
// there); nothing is spawned, stored or broadcast here. The only shared state touched is the
// optional boot-scan tracker. The providers come from the thread's ProviderSet, so an Ollama
// inventory reuses the /api/show answers of earlier refreshes.
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "adapters/provider.hpp"
#include "config/settings.hpp"
#include "providers/provider_set.hpp"
#include "json/reader.hpp"
#include "providers/scan.hpp"
#include "state/status.hpp"

namespace lumivane::providers {

using Inventory = adapters::Inventory;

// One inventory attempt; called once per attempt, so every attempt starts afresh.
using FetchAttempt = std::function<boost::asio::awaitable<Inventory>()>;

// Up to `attempts` attempts one right after the other (no pause); the first connected result,
// else the last attempt's.
boost::asio::awaitable<Inventory> retry_fetch_n(int attempts, FetchAttempt fetch);
// 3 attempts for a provider that was connected before, else 1.
boost::asio::awaitable<Inventory> fetch_with_retry(bool connected_before, FetchAttempt fetch);

// A fresh snapshot of every provider, all asked at once. A provider switched off reports its
// disabled inventory without a request ("Ollama disabled in settings", "LM Studio disabled in
// settings"; a custom provider: no text, every flag false). `previous` decides the attempts per
// enabled provider (3 for those connected in it, else 1); with a tracker the boot scan is reset
// first and each finished enabled provider counted under its display name. Runtime activities
// are not merged. Never fails.
boost::asio::awaitable<state::StatusSnapshot> refresh_status_tracked(ProviderSet& set, config::Settings settings,
                                                                     std::optional<state::StatusSnapshot> previous,
                                                                     scan::Tracker* tracker);
boost::asio::awaitable<state::StatusSnapshot> refresh_status(ProviderSet& set, config::Settings settings,
                                                             std::optional<state::StatusSnapshot> previous);

// The provider test's reply: both built-in statuses, written "lmstudio" first.
struct ProviderTest {
  state::ProviderStatus lmstudio;
  state::ProviderStatus ollama;
  static const json::Record& json_record();
  bool operator==(const ProviderTest&) const = default;
};

// Tests both built-in providers at once, up to 3 attempts each whatever their previous
// state; disabled ones are not contacted. Custom providers are not tested.
boost::asio::awaitable<ProviderTest> test_providers(ProviderSet& set, config::Settings settings);

}  // namespace lumivane::providers
