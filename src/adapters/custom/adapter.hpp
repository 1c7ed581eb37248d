#pragma once
// A custom provider as a provider: an Ollama-type one serves everything through the Ollama
// adapter with the provider's URL, token and id; an OpenAI-compatible one is listed (and routed
// to by the gateway) but refuses loads, unloads, deletes and the capabilities call.
#include "adapters/custom/custom.hpp"
#include "adapters/custom/limits.hpp"
#include "adapters/ollama/adapter.hpp"
#include "adapters/provider.hpp"
#include "config/settings.hpp"

namespace lumivane::adapters::custom {

class CustomAdapter final : public Provider {
 public:
  explicit CustomAdapter(config::CustomProvider entry, Limits limits = kLimits,
                         runtime::Clock& clock = runtime::system_clock());

  const config::CustomProvider& entry() const noexcept { return entry_; }

  // No error text and every flag false.
  Inventory disabled_inventory() const override;
  boost::asio::awaitable<Inventory> inventory() override;
  // Each of these first asks custom_is_ollama; an OpenAI-compatible provider refuses with
  // "{Load|Unload|Delete|Capabilities} not supported for OpenAI-compatible custom providers
  // (bridge only)".
  boost::asio::awaitable<support::Result<nlohmann::json>> load(LoadSpec spec) override;
  boost::asio::awaitable<support::Result<void>> unload(UnloadSpec spec) override;
  boost::asio::awaitable<support::Result<nlohmann::json>> remove(DeleteSpec spec) override;
  boost::asio::awaitable<support::Result<ModelCapabilities>> capabilities(CapabilitiesSpec spec) override;
  // None: custom providers take the OpenAI-compatible path. Their download is found when it is
  // asked for (pull_now).
  const NativeChat* native_chat() const noexcept override { return nullptr; }
  const NativePull* native_pull() const noexcept override { return nullptr; }
  // The entry's URL without trailing "/"s and its token; the token (trimmed) as bearer header.
  NativeAccess native_access() const override;
  // custom_is_ollama: "ollama" yes, "openai" and "as_is" no, "auto" asks the server each time.
  boost::asio::awaitable<bool> serves_ollama() override;
  std::optional<bool> known_ollama() const noexcept override;
  // Ollama's pull when serves_ollama says so, else LM Studio's download when the server answers
  // LM Studio's model list (lmstudio::is_lmstudio_at), else none: up to two requests per call.
  boost::asio::awaitable<const NativePull*> pull_now() override;

 private:
  config::CustomProvider entry_;
  Limits limits_;
  ollama::OllamaAdapter ollama_;  // the provider as an Ollama server
};

}  // namespace lumivane::adapters::custom
