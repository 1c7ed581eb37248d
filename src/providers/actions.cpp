/*
 * Carries out model actions: each one resolves the request's provider label through the
 * ProviderSet, builds the spec the adapter takes and awaits the adapter's call. An unknown
 * provider is refused before any adapter call, and load and delete also refuse a disabled one.
 * Delete and unload-all start from a fresh status, which tells them what is loaded. Unload-all
 * then sends every loaded record it still has time for through unload_model, under one shared
 * deadline.
 */
#include "providers/actions.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "providers/provider_set.hpp"
#include "providers/refresh.hpp"
#include "runtime/clock.hpp"
#include "runtime/time_limit.hpp"
#include "state/overlay.hpp"
#include "support/log.hpp"

namespace lumivane::providers {

using JsonResult = support::Result<nlohmann::json>;
using CallResult = support::Result<void>;

using json::field;
using json::Presence;

// Built on the first call and reused afterwards. The strings are the JSON keys, so a new member of
// the struct has to be listed here to be read, and passed on in load_spec to reach the adapter.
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

// The values are matched by position, so their order must follow LoadSpec's members. Neighbours
// such as temperature, top_p and repeat_penalty share a type, and swapping two of them would still
// compile. The defaults travel beside the request's values; no choice between them is made here.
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
  // A record of the same name that is not loaded is passed over. The result points into `snap`, so
  // it is valid only as long as the snapshot is.
  for (const auto& m : snap.models)
    if (m.provider == provider && m.name == model && m.loaded) return &m;
  return nullptr;
}

}  // namespace

// Settings and request are taken by value so that they live in the coroutine across its
// suspensions; `set` is a reference and must outlive the call.
boost::asio::awaitable<JsonResult> load_model(ProviderSet& set, config::Settings settings, LoadRequest request) {
  const std::shared_ptr<adapters::Provider> provider =
      set.of(settings).find(ProviderRef::of_key(request.provider));
  if (!provider) co_return support::fail(unknown_provider(request.provider));
  if (!provider->enabled()) co_return support::fail(disabled(*provider));
  adapters::LoadSpec spec = load_spec(request, settings.model_defaults);
  co_return co_await provider->load(std::move(spec));
}

boost::asio::awaitable<CallResult> unload_model(ProviderSet& set, config::Settings settings, UnloadRequest request) {
  const std::shared_ptr<adapters::Provider> provider =
      set.of(settings).find(ProviderRef::of_key(request.provider));
  if (!provider) co_return support::fail(unknown_provider(request.provider));
  adapters::UnloadSpec spec{std::move(request.model), std::move(request.instance_id)};
  co_return co_await provider->unload(std::move(spec));
}

boost::asio::awaitable<JsonResult> delete_model(ProviderSet& set, config::Settings settings, DeleteRequest request) {
  // Runs before the provider is looked up, so even a request that is then refused waits for a
  // status refresh.
  const state::StatusSnapshot fresh = co_await refresh_status(set, settings, std::nullopt);
  std::optional<state::ModelRecord> loaded;
  // Copied out of the snapshot so that the spec can own it; it stays empty when the model is not
  // loaded.
  if (const auto* m = find_loaded(fresh, request.provider, request.model)) loaded = *m;

  const std::shared_ptr<adapters::Provider> provider =
      set.of(settings).find(ProviderRef::of_key(request.provider));
  if (!provider) co_return support::fail(unknown_provider(request.provider));
  if (!provider->enabled()) co_return support::fail(disabled(*provider));
  // The request's strings are moved only here, after the lookups and refusal texts above have used
  // them.
  adapters::DeleteSpec spec{std::move(request.model), std::move(request.instance_id), std::move(loaded)};
  co_return co_await provider->remove(std::move(spec));
}

namespace {

constexpr std::string_view kLogTarget = "lumivane::providers";

// `call`, cut off when it has not ended by `until`: the race's loser is cancelled, which ends
// a provider request at once. Nullopt when it was cut off; without `until`, simply awaited.
template <class T>
boost::asio::awaitable<std::optional<T>> before(boost::asio::awaitable<T> call,
                                                std::optional<std::chrono::steady_clock::time_point> until) {
  if (!until) {
    std::optional<T> done(co_await std::move(call));
    co_return done;
  }
  // The cast drops fractions of a millisecond: with 0.6 ms left this is 0, and the next line gives
  // up without starting `call`.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) co_return std::nullopt;
  co_return co_await runtime::within(runtime::system_clock(), left, std::move(call));
}

std::string model_label(const state::ModelRecord& m) { return m.provider + "/" + m.name; }

}  // namespace

boost::asio::awaitable<CallResult> unload_all(ProviderSet& set, config::Settings settings,
                                              std::optional<std::chrono::milliseconds> deadline) {
  std::optional<std::chrono::steady_clock::time_point> until;
  // Fixed once as a point in time, so the status and all unloads draw on one budget: of 5000 ms, a
  // status that takes 1200 leaves 3800 for the unloads together.
  if (deadline) until = std::chrono::steady_clock::now() + *deadline;
  std::optional<state::StatusSnapshot> fresh = co_await before(refresh_status(set, settings, std::nullopt), until);
  // Empty only when a deadline was given, since `before` without one always returns a value; that
  // makes the dereferences of `deadline` below valid.
  if (!fresh) {
    support::log_warn(kLogTarget, "unloads skipped: the status was not known within the deadline",
                      {{"deadline_ms", std::to_string(deadline->count())}});
    co_return support::fail("The status was not known within " + std::to_string(deadline->count()) + " ms");
  }
  // Failures are counted, not inferred from the joined text: a provider may fail with an
  // empty message, which must still fail the whole call.
  std::string failures;
  std::size_t failed = 0;
  const auto add_failure = [&](std::string text) {
    // The separator depends on the count, not on the text so far: an empty first message followed
    // by "x" gives "; x".
    if (failed++ > 0) failures += "; ";
    failures += text;
  };
  std::vector<std::string> not_reached;  // cut off or never started, once the deadline passed
  for (const auto& m : fresh->models) {
    if (!m.loaded) continue;
    // After the first cut-off the loop goes on only to collect the names of the remaining loaded
    // models for the report.
    if (!not_reached.empty()) {
      not_reached.push_back(model_label(m));
      continue;
    }
    UnloadRequest unload{m.provider, m.name, m.instance_id};
    std::optional<CallResult> r = co_await before(unload_model(set, settings, std::move(unload)), until);
    // Two layers of result: an empty optional means the time ran out, while a failed result inside
    // it means the unload itself failed. The second kind is noted and the next model is still
    // tried.
    if (!r) {
      not_reached.push_back(model_label(m));
      continue;
    }
    if (!*r) add_failure(std::move(*r).error());
  }
  if (!not_reached.empty()) {
    std::string names;
    for (const std::string& n : not_reached) names += (names.empty() ? "" : ", ") + n;
    support::log_warn(kLogTarget, "unloads not ended within the deadline were skipped",
                      {{"deadline_ms", std::to_string(deadline->count())}, {"models", names}});
    // Added after the loop, so it follows the providers' own errors, as in "x; Unloads not ended
    // within 500 ms: ollama/a, ollama/b".
    add_failure("Unloads not ended within " + std::to_string(deadline->count()) + " ms: " + names);
  }
  // A status with no loaded model also ends here, as a success.
  if (failed == 0) co_return CallResult{};
  co_return support::fail(std::move(failures));
}

}  // namespace lumivane::providers
