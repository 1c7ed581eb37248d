#pragma once
// LM Studio as a provider.
#include <memory>
#include <string_view>

#include "adapters/lmstudio/limits.hpp"
#include "adapters/lmstudio/lmstudio.hpp"
#include "adapters/provider.hpp"

namespace lumivane::config {
struct Settings;
}

namespace lumivane::adapters::lmstudio {

// What a delete answers: LM Studio cannot delete models, it only unloads them.
inline constexpr std::string_view kDeleteNote =
    "LM Studio has no delete API \u2014 model unloaded only. Remove files from LM Studio UI.";

// The native chat and the download of every LM Studio server (and of custom providers that
// serve LM Studio's model list, for downloads).
extern const NativeChat kNativeChat;
extern const NativePull kNativePull;

class LmStudioAdapter final : public Provider {
 public:
  LmStudioAdapter(ProviderId id, Server server);

  // The built-in provider: label "lmstudio", display name "LM Studio", `lmstudio_url` without
  // trailing "/"s and `lmstudio_token`, enabled as `lmstudio_enabled`.
  static std::shared_ptr<LmStudioAdapter> built_in(const config::Settings& settings, Limits limits = kLimits);

  const Server& server() const noexcept { return server_; }

  // "{display name} disabled in settings".
  Inventory disabled_inventory() const override;
  boost::asio::awaitable<Inventory> inventory() override;
  // Context length, GPU offload, flash attention and time-to-live seconds from the request,
  // else the defaults; the time-to-live is sent unless the request says use_ttl false; the KV
  // cache flag only when the request has one. Success: LM Studio's reply.
  boost::asio::awaitable<support::Result<nlohmann::json>> load(LoadSpec spec) override;
  // Unloads the request's instance; the model name is not used.
  boost::asio::awaitable<support::Result<void>> unload(UnloadSpec spec) override;
  // Unloads a loaded model (by its record's instance, else the request's) and answers with
  // kDeleteNote; a model that is not loaded is left alone.
  boost::asio::awaitable<support::Result<nlohmann::json>> remove(DeleteSpec spec) override;
  boost::asio::awaitable<support::Result<ModelCapabilities>> capabilities(CapabilitiesSpec spec) override;
  // POST /api/v1/chat, answered as server-sent events.
  const NativeChat* native_chat() const noexcept override;
  // POST /api/v1/models/download, then GET /api/v1/models/download/status/{job_id}.
  const NativePull* native_pull() const noexcept override;
  // The server's URL and token; the token as stored as bearer header (auth_headers).
  NativeAccess native_access() const override;
  // Never.
  boost::asio::awaitable<bool> serves_ollama() override;
  std::optional<bool> known_ollama() const noexcept override { return false; }
  // What the model list reports for a model that is loading (fetch_load_progress).
  boost::asio::awaitable<std::optional<float>> load_progress(std::string model) override;

 private:
  Server server_;
};

// The values an LM Studio load sends for a load as asked for.
LoadParams load_params(const LoadSpec& spec);

}  // namespace lumivane::adapters::lmstudio
