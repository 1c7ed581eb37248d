/*
 * Puts one configured server behind the provider interface by holding a complete Ollama adapter
 * and deciding, call by call, whether to use it. Load, unload, remove and capabilities share one
 * path: ask for the server's kind, refuse if it is not Ollama, otherwise hand the request over
 * unchanged. The answer is not stored here, so a server of automatic type may be asked again on
 * the next call. Listing does its own detection and borrows only the inner adapter's cache.
 */
#include "adapters/custom/adapter.hpp"

#include <utility>

#include "adapters/lmstudio/adapter.hpp"
#include "adapters/lmstudio/lmstudio.hpp"

namespace lumivane::adapters::custom {

// The base copies from the parameter before it is moved into entry_, and ollama_ is built from
// entry_ and limits_, so both members must stay declared before it. The inner adapter is marked
// enabled whatever the entry says.
CustomAdapter::CustomAdapter(config::CustomProvider entry, Limits limits, runtime::Clock& clock)
    : Provider(ProviderId{entry.id, entry.name, entry.enabled}),
      entry_(std::move(entry)),
      limits_(limits),
      ollama_(ProviderId{entry_.id, entry_.name, true},
              ollama::Server{trim_trailing_slashes(entry_.url), entry_.token, limits_.ollama}, clock) {}

Inventory CustomAdapter::disabled_inventory() const { return Inventory{}; }

boost::asio::awaitable<Inventory> CustomAdapter::inventory() {
  // The cache is passed by address, so this adapter must outlive the listing.
  return fetch_custom_provider(entry_, limits_, &ollama_.show_cache());
}

boost::asio::awaitable<support::Result<nlohmann::json>> CustomAdapter::load(LoadSpec spec) {
  // An automatic-type server that cannot be reached also counts as not Ollama, so the caller then
  // gets the refusal text and not a connection error.
  const bool is_ollama = co_await custom_is_ollama(entry_, limits_);
  if (!is_ollama) co_return support::fail(std::string(kLoadNotSupported));
  co_return co_await ollama_.load(std::move(spec));
}

boost::asio::awaitable<support::Result<void>> CustomAdapter::unload(UnloadSpec spec) {
  const bool is_ollama = co_await custom_is_ollama(entry_, limits_);
  if (!is_ollama) co_return support::fail(std::string(kUnloadNotSupported));
  co_return co_await ollama_.unload(std::move(spec));
}

boost::asio::awaitable<support::Result<nlohmann::json>> CustomAdapter::remove(DeleteSpec spec) {
  const bool is_ollama = co_await custom_is_ollama(entry_, limits_);
  if (!is_ollama) co_return support::fail(std::string(kDeleteNotSupported));
  co_return co_await ollama_.remove(std::move(spec));
}

boost::asio::awaitable<support::Result<ModelCapabilities>> CustomAdapter::capabilities(CapabilitiesSpec spec) {
  const bool is_ollama = co_await custom_is_ollama(entry_, limits_);
  if (!is_ollama) co_return support::fail(std::string(kCapabilitiesNotSupported));
  co_return co_await ollama_.capabilities(std::move(spec));
}

NativeAccess CustomAdapter::native_access() const {
  return NativeAccess{trim_trailing_slashes(entry_.url), entry_.token, bearer_headers(entry_.token)};
}

boost::asio::awaitable<bool> CustomAdapter::serves_ollama() { return custom_is_ollama(entry_, limits_); }

std::optional<bool> CustomAdapter::known_ollama() const noexcept { return custom_known_ollama(entry_.api_type); }

boost::asio::awaitable<const NativePull*> CustomAdapter::pull_now() {
  const bool is_ollama = co_await custom_is_ollama(entry_, limits_);
  if (is_ollama) co_return &ollama::kNativePull;
  // This check also runs for entries whose type already rules out Ollama.
  const bool is_lmstudio =
      co_await lmstudio::is_lmstudio_at(trim_trailing_slashes(entry_.url), entry_.token, limits_.lmstudio);
  if (is_lmstudio) co_return &lmstudio::kNativePull;
  co_return nullptr;
}

}  // namespace lumivane::adapters::custom
