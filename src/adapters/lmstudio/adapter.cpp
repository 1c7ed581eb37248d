/*
 * Presents one LM Studio server as a Provider. The adapter keeps a Server (URL, token, limits) and
 * hands it to the free functions for inventory, load, unload, capabilities and progress, which do
 * the HTTP work. What it adds is the translation of request specs into their parameters, and a
 * delete that is really an unload.
 */
#include "adapters/lmstudio/adapter.hpp"

#include <utility>

#include "adapters/lmstudio/capabilities.hpp"
#include "adapters/lmstudio/inventory.hpp"
#include "adapters/lmstudio/native_sse.hpp"
#include "config/settings.hpp"

namespace lumivane::adapters::lmstudio {

const NativeChat kNativeChat{"/api/v1/chat",
                             StreamFormat::ServerSentEvents,
                             &native_sse::openai_body_to_lms_native,
                             ChatAccumulator::LmStudioSse,
                             /*takes_tools=*/false,
                             &native_sse::native_chat_weakens};
const NativePull kNativePull{"/api/v1/models/download", "/api/v1/models/download/status/", PullProgress::PolledStatus};

namespace {


}  // namespace

// Each value the request leaves out comes from the defaults, except two: use_ttl falls back to
// true, and the KV cache flag stays unset so that build_load_body can derive it from the GPU
// offload text.
LoadParams load_params(const LoadSpec& spec) {
  const config::ModelDefaults& d = spec.defaults;
  return LoadParams{spec.model,
                    spec.context_length.value_or(d.context_length),
                    spec.gpu_offload.value_or(d.gpu_offload),
                    spec.flash_attention.value_or(d.flash_attention),
                    spec.use_ttl.value_or(true),
                    spec.ttl_seconds.value_or(d.ttl_seconds),
                    spec.offload_kv_cache_to_gpu};
}

LmStudioAdapter::LmStudioAdapter(ProviderId id, Server server) : Provider(std::move(id)), server_(std::move(server)) {}

std::shared_ptr<LmStudioAdapter> LmStudioAdapter::built_in(const config::Settings& settings, Limits limits) {
  Server server = Server::of(settings);
  // Server::of fills in the URL and token from the settings; the caller's limits have to be set
  // separately.
  server.limits = limits;
  return std::make_shared<LmStudioAdapter>(ProviderId{"lmstudio", "LM Studio", settings.lmstudio_enabled},
                                           std::move(server));
}

Inventory LmStudioAdapter::disabled_inventory() const {
  Inventory inv;
  inv.status.error = display_name() + " disabled in settings";
  return inv;
}

boost::asio::awaitable<Inventory> LmStudioAdapter::inventory() {
  return lmstudio::inventory::fetch(server_, enabled());
}

boost::asio::awaitable<support::Result<nlohmann::json>> LmStudioAdapter::load(LoadSpec spec) {
  // The spec is turned into parameters right here, before the returned awaitable starts to run.
  return lmstudio::load(server_, load_params(spec));
}

boost::asio::awaitable<support::Result<void>> LmStudioAdapter::unload(UnloadSpec spec) {
  return lmstudio::unload(server_, std::move(spec.instance_id));
}

boost::asio::awaitable<support::Result<nlohmann::json>> LmStudioAdapter::remove(DeleteSpec spec) {
  if (spec.loaded) {
    // The record's instance id wins over the request's, even when it is empty: an empty one does
    // not fall back to the request's id but fails on the next line.
    std::optional<std::string> instance = spec.loaded->instance_id ? spec.loaded->instance_id : spec.instance_id;
    if (!instance || instance->empty()) co_return support::fail(std::string(kMissingInstanceId));
    const support::Result<void> unloaded = co_await lmstudio::unload(server_, std::move(instance));
    // A failed unload ends the delete with that error, so the note below is answered only after a
    // successful unload or for a model that was not loaded.
    if (!unloaded) co_return support::fail(unloaded.error());
  }
  co_return nlohmann::json{{"note", std::string(kDeleteNote)}, {"ok", true}, {"provider", label()}};
}

boost::asio::awaitable<support::Result<ModelCapabilities>> LmStudioAdapter::capabilities(CapabilitiesSpec spec) {
  return lmstudio::capabilities(server_, std::move(spec));
}

const NativeChat* LmStudioAdapter::native_chat() const noexcept { return &kNativeChat; }

const NativePull* LmStudioAdapter::native_pull() const noexcept { return &kNativePull; }

NativeAccess LmStudioAdapter::native_access() const {
  return NativeAccess{server_.base_url, server_.token, auth_headers(server_.token)};
}

// This answer needs no request to the server.
boost::asio::awaitable<bool> LmStudioAdapter::serves_ollama() { co_return false; }

boost::asio::awaitable<std::optional<float>> LmStudioAdapter::load_progress(std::string model) {
  return fetch_load_progress(server_, std::move(model));
}

}  // namespace lumivane::adapters::lmstudio
