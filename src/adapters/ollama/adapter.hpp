#pragma once
// An Ollama server as a provider: the built-in Ollama, and the Ollama part of an Ollama-type
// custom provider. It keeps the inventory's /api/show answers from one pass to the next.
#include <memory>

#include "adapters/ollama/limits.hpp"
#include "adapters/ollama/ollama.hpp"
#include "adapters/ollama/show_cache.hpp"
#include "adapters/provider.hpp"
#include "runtime/clock.hpp"

namespace lumivane::config {
struct Settings;
}

namespace lumivane::adapters::ollama {

// The native chat and the pull of every Ollama server: the built-in one, and custom providers
// that are Ollama servers.
extern const NativeChat kNativeChat;
extern const NativePull kNativePull;

class OllamaAdapter final : public Provider {
 public:
  // `clock` paces the wait after an unload and must outlive the adapter.
  OllamaAdapter(ProviderId id, Server server, runtime::Clock& clock = runtime::system_clock());

  // The built-in provider: label "ollama", display name "Ollama", `ollama_url` without trailing
  // "/"s, no token, enabled as `ollama_enabled`.
  static std::shared_ptr<OllamaAdapter> built_in(const config::Settings& settings, Limits limits = kLimits);

  const Server& server() const noexcept { return server_; }
  ShowCache& show_cache() noexcept { return cache_; }

  // "{display name} disabled in settings".
  Inventory disabled_inventory() const override;
  boost::asio::awaitable<Inventory> inventory() override;
  // Keep-alive, context length and temperature from the request, else the defaults; top_p 0.9
  // and repeat_penalty 1.1 when the request has none; num_gpu only when the request has one.
  // Success: {"ok":true,"provider":label}.
  boost::asio::awaitable<support::Result<nlohmann::json>> load(LoadSpec spec) override;
  boost::asio::awaitable<support::Result<void>> unload(UnloadSpec spec) override;
  // Unloads a loaded model first (its failure stops the delete). Success: {"ok":true,"provider":label}.
  boost::asio::awaitable<support::Result<nlohmann::json>> remove(DeleteSpec spec) override;
  boost::asio::awaitable<support::Result<ModelCapabilities>> capabilities(CapabilitiesSpec spec) override;
  // POST /api/chat, answered as NDJSON.
  const NativeChat* native_chat() const noexcept override;
  // POST /api/pull, whose answer streams the progress as NDJSON.
  const NativePull* native_pull() const noexcept override;
  // The server's URL and token; the token (trimmed) as bearer header.
  NativeAccess native_access() const override;
  // Always.
  boost::asio::awaitable<bool> serves_ollama() override;
  std::optional<bool> known_ollama() const noexcept override { return true; }

 private:
  Server server_;
  runtime::Clock* clock_;
  ShowCache cache_;
};

// The values an Ollama load sends for a load as asked for.
LoadOptions load_options(const LoadSpec& spec);

}  // namespace lumivane::adapters::ollama
