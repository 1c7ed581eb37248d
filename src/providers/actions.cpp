#include "providers/actions.hpp"

#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "providers/provider_set.hpp"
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

adapters::LoadSpec load_spec(const LoadRequest& r, const config::ModelDefaults& defaults) {
  return adapters::LoadSpec{r.model,           r.context_length,
                            r.temperature,     r.top_p,
                            r.repeat_penalty,  r.num_gpu,
                            r.gpu_offload,     r.use_ttl,
                            r.ttl_seconds,     r.keep_alive_seconds,
                            r.flash_attention, r.offload_kv_cache_to_gpu,
                            defaults};
}

// "Ollama is disabled", "LM Studio is disabled": a built-in provider switched off (a custom
// provider that is switched off is not found at all).
std::string disabled(const adapters::Provider& provider) { return provider.display_name() + " is disabled"; }

// The first loaded record of exactly this provider and model name.
const state::ModelRecord* find_loaded(const state::StatusSnapshot& snap, const std::string& provider,
                                      const std::string& model) {
  for (const auto& m : snap.models)
    if (m.provider == provider && m.name == model && m.loaded) return &m;
  return nullptr;
}

}  // namespace

boost::asio::awaitable<JsonResult> load_model(config::Settings settings, LoadRequest request) {
  const std::shared_ptr<adapters::Provider> provider =
      ProviderSet::of_this_thread().of(settings).find(request.provider);
  if (!provider) co_return support::fail(unknown_provider(request.provider));
  if (!provider->enabled()) co_return support::fail(disabled(*provider));
  adapters::LoadSpec spec = load_spec(request, settings.model_defaults);
  co_return co_await provider->load(std::move(spec));
}

boost::asio::awaitable<CallResult> unload_model(config::Settings settings, UnloadRequest request) {
  const std::shared_ptr<adapters::Provider> provider =
      ProviderSet::of_this_thread().of(settings).find(request.provider);
  if (!provider) co_return support::fail(unknown_provider(request.provider));
  adapters::UnloadSpec spec{std::move(request.model), std::move(request.instance_id)};
  co_return co_await provider->unload(std::move(spec));
}

boost::asio::awaitable<JsonResult> delete_model(config::Settings settings, DeleteRequest request) {
  const state::StatusSnapshot fresh = co_await refresh_status(settings, std::nullopt);
  std::optional<state::ModelRecord> loaded;
  if (const auto* m = find_loaded(fresh, request.provider, request.model)) loaded = *m;

  const std::shared_ptr<adapters::Provider> provider =
      ProviderSet::of_this_thread().of(settings).find(request.provider);
  if (!provider) co_return support::fail(unknown_provider(request.provider));
  if (!provider->enabled()) co_return support::fail(disabled(*provider));
  adapters::DeleteSpec spec{std::move(request.model), std::move(request.instance_id), std::move(loaded)};
  co_return co_await provider->remove(std::move(spec));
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
