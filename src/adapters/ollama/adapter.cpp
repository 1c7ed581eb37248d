/*
 * Fits one Ollama server to the provider interface: the operations pass the stored server data to
 * this namespace's free functions, and the class adds defaults, the order of steps and the JSON
 * answers. Inventory passes share the adapter's show cache, and unloading, alone or before a
 * delete, uses its clock. Loading and deleting stop at the first failed step and return its error.
 */
#include "adapters/ollama/adapter.hpp"

#include <utility>

#include "adapters/ollama/capabilities.hpp"
#include "adapters/ollama/native_ndjson.hpp"
#include "config/settings.hpp"
#include "support/text.hpp"

namespace lumivane::adapters::ollama {

const NativeChat kNativeChat{"/api/chat",
                             StreamFormat::Ndjson,
                             &native_ndjson::openai_body_to_ollama_chat,
                             ChatAccumulator::OllamaNdjson,
                             /*takes_tools=*/true,
                             /*weakens=*/nullptr};
const NativePull kNativePull{"/api/pull", "", PullProgress::StreamedLines};

namespace {


nlohmann::json ok_object(const std::string& label) { return nlohmann::json{{"ok", true}, {"provider", label}}; }

}  // namespace

// value_or tests for presence, not for zero, so a requested temperature of 0 is kept and does not
// fall back to the default.
LoadOptions load_options(const LoadSpec& spec) {
  const config::ModelDefaults& d = spec.defaults;
  return LoadOptions{spec.context_length.value_or(d.context_length), spec.temperature.value_or(d.temperature),
                     spec.top_p.value_or(0.9f), spec.repeat_penalty.value_or(1.1f), spec.num_gpu};
}

OllamaAdapter::OllamaAdapter(ProviderId id, Server server, runtime::Clock& clock)
    : Provider(std::move(id)), server_(std::move(server)), clock_(&clock) {}

// Trailing slashes go because request paths such as "/api/chat" start with one and are appended to
// the base URL.
std::shared_ptr<OllamaAdapter> OllamaAdapter::built_in(const config::Settings& settings, Limits limits) {
  return std::make_shared<OllamaAdapter>(
      ProviderId{"ollama", "Ollama", settings.ollama_enabled},
      Server{std::string(support::trim_trailing(settings.ollama_url, '/')), std::nullopt, limits});
}

Inventory OllamaAdapter::disabled_inventory() const {
  Inventory inv;
  inv.status.error = display_name() + " disabled in settings";
  return inv;
}

// The awaitable is given a pointer to `cache_`, so the adapter must stay alive until it has
// finished.
boost::asio::awaitable<Inventory> OllamaAdapter::inventory() {
  return ollama::inventory(server_, label(), enabled(), &cache_);
}

boost::asio::awaitable<support::Result<nlohmann::json>> OllamaAdapter::load(LoadSpec spec) {
  // The keep-alive travels as an argument of its own, since LoadOptions does not carry it.
  const std::int64_t keep_alive = spec.keep_alive_seconds.value_or(spec.defaults.keep_alive_seconds);
  const LoadOptions options = load_options(spec);
  const support::Result<void> loaded = co_await ollama::load(server_, std::move(spec.model), keep_alive, options);
  if (!loaded) co_return support::fail(loaded.error());
  co_return ok_object(label());
}

boost::asio::awaitable<support::Result<void>> OllamaAdapter::unload(UnloadSpec spec) {
  return ollama::unload(server_, std::move(spec.model), *clock_);
}

// The unload uses the name of the loaded instance and the delete uses `spec.model`; the two are
// separate fields and need not be equal.
boost::asio::awaitable<support::Result<nlohmann::json>> OllamaAdapter::remove(DeleteSpec spec) {
  if (spec.loaded) {
    const support::Result<void> unloaded = co_await ollama::unload(server_, spec.loaded->name, *clock_);
    if (!unloaded) co_return support::fail(unloaded.error());
  }
  const support::Result<void> deleted = co_await ollama::remove(server_, std::move(spec.model));
  if (!deleted) co_return support::fail(deleted.error());
  co_return ok_object(label());
}

boost::asio::awaitable<support::Result<ModelCapabilities>> OllamaAdapter::capabilities(CapabilitiesSpec spec) {
  return ollama::capabilities(server_, std::move(spec));
}

// The address stays valid after the adapter is gone, as it points to a namespace-scope constant;
// the same holds for native_pull.
const NativeChat* OllamaAdapter::native_chat() const noexcept { return &kNativeChat; }

const NativePull* OllamaAdapter::native_pull() const noexcept { return &kNativePull; }

NativeAccess OllamaAdapter::native_access() const {
  return NativeAccess{server_.base_url, server_.token, bearer_headers(server_.token)};
}

boost::asio::awaitable<bool> OllamaAdapter::serves_ollama() { co_return true; }

}  // namespace lumivane::adapters::ollama
