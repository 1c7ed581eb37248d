#include "providers/actions.hpp"

#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "adapters/custom/custom.hpp"
#include "adapters/lmstudio/lmstudio.hpp"
#include "adapters/ollama/ollama.hpp"
#include "providers/refresh.hpp"
#include "runtime/clock.hpp"
#include "state/overlay.hpp"

namespace lumivane::providers {

using JsonResult = support::Result<nlohmann::json>;
using CallResult = support::Result<void>;

using json::field;
using json::Presence;

const json::Record& LoadRequest::json_record() {
  static const json::Record r = json::record<LoadRequest>(
      "LoadRequest", {
                         field<&LoadRequest::provider>("provider"),
                         field<&LoadRequest::model>("model"),
                         field<&LoadRequest::context_length>("context_length", Presence::Optional),
                         field<&LoadRequest::temperature>("temperature", Presence::Optional),
                         field<&LoadRequest::top_p>("top_p", Presence::Optional),
                         field<&LoadRequest::repeat_penalty>("repeat_penalty", Presence::Optional),
                         field<&LoadRequest::num_gpu>("num_gpu", Presence::Optional),
                         field<&LoadRequest::gpu_offload>("gpu_offload", Presence::Optional),
                         field<&LoadRequest::use_ttl>("use_ttl", Presence::Optional),
                         field<&LoadRequest::ttl_seconds>("ttl_seconds", Presence::Optional),
                         field<&LoadRequest::keep_alive_seconds>("keep_alive_seconds", Presence::Optional),
                         field<&LoadRequest::flash_attention>("flash_attention", Presence::Optional),
                         field<&LoadRequest::offload_kv_cache_to_gpu>("offload_kv_cache_to_gpu", Presence::Optional),
                     });
  return r;
}

const json::Record& UnloadRequest::json_record() {
  static const json::Record r = json::record<UnloadRequest>(
      "UnloadRequest", {
                           field<&UnloadRequest::provider>("provider"),
                           field<&UnloadRequest::model>("model"),
                           field<&UnloadRequest::instance_id>("instance_id", Presence::Optional),
                       });
  return r;
}

const json::Record& DeleteRequest::json_record() {
  static const json::Record r = json::record<DeleteRequest>(
      "DeleteRequest", {
                           field<&DeleteRequest::provider>("provider"),
                           field<&DeleteRequest::model>("model"),
                           field<&DeleteRequest::instance_id>("instance_id", Presence::Optional),
                       });
  return r;
}

namespace {

// Which provider a label names.
struct Target {
  enum class Kind { Ollama, LmStudio, Custom, Unknown } kind = Kind::Unknown;
  const config::CustomProvider* custom = nullptr;
};

Target resolve(const config::Settings& settings, const std::string& label) {
  if (label == "ollama") return {Target::Kind::Ollama};
  if (label == "lmstudio") return {Target::Kind::LmStudio};
  for (const auto& p : settings.custom_providers)
    if (p.id == label && p.enabled) return {Target::Kind::Custom, &p};
  return {};
}

std::string unknown_provider(const std::string& label) { return "Unknown provider: " + label; }

std::string ollama_base(const config::Settings& settings) {
  return adapters::custom::trim_trailing_slashes(settings.ollama_url);
}

nlohmann::json ok_object(const std::string& provider) { return nlohmann::json{{"ok", true}, {"provider", provider}}; }

adapters::ollama::LoadOptions ollama_options(const config::ModelDefaults& d, const LoadRequest& r) {
  return adapters::ollama::LoadOptions{r.context_length.value_or(d.context_length),
                                       r.temperature.value_or(d.temperature), r.top_p.value_or(0.9f),
                                       r.repeat_penalty.value_or(1.1f), r.num_gpu};
}

adapters::lmstudio::LoadParams lmstudio_params(const config::ModelDefaults& d, const LoadRequest& r) {
  return adapters::lmstudio::LoadParams{r.model,
                                        r.context_length.value_or(d.context_length),
                                        r.gpu_offload.value_or(d.gpu_offload),
                                        r.flash_attention.value_or(d.flash_attention),
                                        r.use_ttl.value_or(true),
                                        r.ttl_seconds.value_or(d.ttl_seconds),
                                        r.offload_kv_cache_to_gpu};
}

// Ollama load on a built-in or custom server; success is {"ok":true,"provider":label}.
boost::asio::awaitable<JsonResult> ollama_load(std::string base, std::optional<std::string> token, std::string label,
                                               LoadRequest request, config::ModelDefaults defaults) {
  const std::int64_t keep_alive = request.keep_alive_seconds.value_or(defaults.keep_alive_seconds);
  const adapters::ollama::LoadOptions options = ollama_options(defaults, request);
  const CallResult loaded =
      co_await adapters::ollama::load_at(std::move(base), std::move(token), request.model, keep_alive, options);
  if (!loaded) co_return support::fail(loaded.error());
  co_return JsonResult(ok_object(label));
}

// The first loaded record of exactly this provider and model name.
const state::ModelRecord* find_loaded(const state::StatusSnapshot& snap, const std::string& provider,
                                      const std::string& model) {
  for (const auto& m : snap.models)
    if (m.provider == provider && m.name == model && m.loaded) return &m;
  return nullptr;
}

}  // namespace

boost::asio::awaitable<JsonResult> load_model(config::Settings settings, LoadRequest request) {
  const Target target = resolve(settings, request.provider);
  switch (target.kind) {
    case Target::Kind::Ollama:
      if (!settings.ollama_enabled) co_return support::fail(std::string(kOllamaDisabled));
      co_return co_await ollama_load(ollama_base(settings), std::nullopt, "ollama", request, settings.model_defaults);
    case Target::Kind::LmStudio:
      if (!settings.lmstudio_enabled) co_return support::fail(std::string(kLmStudioDisabled));
      co_return co_await adapters::lmstudio::load(settings, lmstudio_params(settings.model_defaults, request));
    case Target::Kind::Custom: {
      const config::CustomProvider provider = *target.custom;
      if (!co_await adapters::custom::custom_is_ollama(provider))
        co_return support::fail(std::string(adapters::custom::kLoadNotSupported));
      co_return co_await ollama_load(adapters::custom::trim_trailing_slashes(provider.url), provider.token, provider.id,
                                     request, settings.model_defaults);
    }
    case Target::Kind::Unknown:
      break;
  }
  co_return support::fail(unknown_provider(request.provider));
}

boost::asio::awaitable<CallResult> unload_model(config::Settings settings, UnloadRequest request) {
  const Target target = resolve(settings, request.provider);
  switch (target.kind) {
    case Target::Kind::Ollama:
      co_return co_await adapters::ollama::unload_at(ollama_base(settings), std::nullopt, request.model);
    case Target::Kind::LmStudio:
      co_return co_await adapters::lmstudio::unload(settings, request.instance_id);
    case Target::Kind::Custom: {
      const config::CustomProvider provider = *target.custom;
      if (!co_await adapters::custom::custom_is_ollama(provider))
        co_return support::fail(std::string(adapters::custom::kUnloadNotSupported));
      co_return co_await adapters::ollama::unload_at(adapters::custom::trim_trailing_slashes(provider.url),
                                                     provider.token, request.model);
    }
    case Target::Kind::Unknown:
      break;
  }
  co_return support::fail(unknown_provider(request.provider));
}

boost::asio::awaitable<JsonResult> delete_model(config::Settings settings, DeleteRequest request) {
  const state::StatusSnapshot fresh = co_await refresh_status(settings, std::nullopt);
  std::optional<state::ModelRecord> loaded;
  if (const auto* m = find_loaded(fresh, request.provider, request.model)) loaded = *m;

  const Target target = resolve(settings, request.provider);
  switch (target.kind) {
    case Target::Kind::Ollama: {
      if (!settings.ollama_enabled) co_return support::fail(std::string(kOllamaDisabled));
      if (loaded) {
        UnloadRequest unload{loaded->provider, loaded->name, loaded->instance_id};
        const CallResult unloaded = co_await unload_model(settings, std::move(unload));
        if (!unloaded) co_return support::fail(unloaded.error());
      }
      const CallResult deleted =
          co_await adapters::ollama::delete_at(ollama_base(settings), std::nullopt, request.model);
      if (!deleted) co_return support::fail(deleted.error());
      co_return JsonResult(ok_object("ollama"));
    }
    case Target::Kind::LmStudio: {
      if (!settings.lmstudio_enabled) co_return support::fail(std::string(kLmStudioDisabled));
      if (loaded) {
        const std::optional<std::string> instance = loaded->instance_id ? loaded->instance_id : request.instance_id;
        if (!instance || instance->empty())
          co_return support::fail(std::string(adapters::lmstudio::kMissingInstanceId));
        const CallResult unloaded = co_await adapters::lmstudio::unload(settings, instance);
        if (!unloaded) co_return support::fail(unloaded.error());
      }
      co_return JsonResult(
          nlohmann::json{{"note", std::string(kLmStudioDeleteNote)}, {"ok", true}, {"provider", "lmstudio"}});
    }
    case Target::Kind::Custom: {
      const config::CustomProvider provider = *target.custom;
      if (!co_await adapters::custom::custom_is_ollama(provider))
        co_return support::fail(std::string(adapters::custom::kDeleteNotSupported));
      const std::string base = adapters::custom::trim_trailing_slashes(provider.url);
      if (loaded) {
        const CallResult unloaded = co_await adapters::ollama::unload_at(base, provider.token, loaded->name);
        if (!unloaded) co_return support::fail(unloaded.error());
      }
      const CallResult deleted = co_await adapters::ollama::delete_at(base, provider.token, request.model);
      if (!deleted) co_return support::fail(deleted.error());
      co_return JsonResult(ok_object(request.provider));
    }
    case Target::Kind::Unknown:
      break;
  }
  co_return support::fail(unknown_provider(request.provider));
}

namespace {

// `unload_model`, cut off when it has not ended within `deadline`: the race's loser is
// cancelled, which ends a provider request at once.
boost::asio::awaitable<CallResult> unload_within(config::Settings settings, UnloadRequest request,
                                                 std::chrono::milliseconds deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string model = request.model;
  std::variant<CallResult, std::monostate> first =
      co_await (unload_model(std::move(settings), std::move(request)) || runtime::system_clock().sleep(deadline));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return support::fail("Unload of " + model + " did not end within " + std::to_string(deadline.count()) + " ms");
}

}  // namespace

boost::asio::awaitable<CallResult> unload_all(config::Settings settings,
                                              std::optional<std::chrono::milliseconds> unload_deadline) {
  const state::StatusSnapshot fresh = co_await refresh_status(settings, std::nullopt);
  // Failures are counted, not inferred from the joined text: a provider may fail with an
  // empty message, which must still fail the whole call.
  std::string failures;
  std::size_t failed = 0;
  for (const auto& m : fresh.models) {
    if (!m.loaded) continue;
    UnloadRequest unload{m.provider, m.name, m.instance_id};
    // An if, not `?:`: g++ 12 frees the result of a co_await inside a conditional expression
    // twice.
    CallResult r;
    if (unload_deadline)
      r = co_await unload_within(settings, std::move(unload), *unload_deadline);
    else
      r = co_await unload_model(settings, std::move(unload));
    if (r) continue;
    if (failed++ > 0) failures += "; ";
    failures += r.error();
  }
  if (failed == 0) co_return CallResult{};
  co_return support::fail(std::move(failures));
}

}  // namespace lumivane::providers
