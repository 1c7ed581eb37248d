/*
 * Collects the state of the configured providers into one snapshot, and offers a smaller test of
 * the two built-in ones. Each provider becomes a branch that fetches its inventory with retries,
 * the branches run together, and their results are matched to providers purely by position. The
 * order in which branches are pushed is therefore part of the contract with the code that reads
 * the results.
 */
#include "providers/refresh.hpp"

#include <utility>
#include <vector>

#include "providers/provider_set.hpp"
#include "runtime/when_all.hpp"
#include "support/time.hpp"

namespace lumivane::providers {

namespace {

namespace asio = boost::asio;

// One provider's part of a refresh.
asio::awaitable<Inventory> refresh_provider(std::shared_ptr<adapters::Provider> provider, bool connected_before,
                                            scan::Tracker* tracker) {
  // A disabled provider answers from its own disabled inventory, with no fetch and no entry
  // through scan::tracked.
  if (!provider->enabled()) co_return provider->disabled_inventory();
  // An awaitable can be awaited only once, so the retry code gets a function that makes a new one
  // per attempt. The captured pointer keeps the provider alive between attempts.
  FetchAttempt attempt = [provider] { return provider->inventory(); };
  co_return co_await scan::tracked(tracker, provider->display_name(),
                                   fetch_with_retry(connected_before, std::move(attempt)));
}

// One built-in provider's part of the provider test: up to 3 attempts whatever came before.
asio::awaitable<Inventory> test_provider(std::shared_ptr<adapters::Provider> provider) {
  if (!provider->enabled()) co_return provider->disabled_inventory();
  FetchAttempt attempt = [provider] { return provider->inventory(); };
  co_return co_await retry_fetch_n(3, std::move(attempt));
}

state::ActivitySnapshot totals(const std::vector<state::ModelRecord>& models) {
  state::ActivitySnapshot a;
  for (const auto& m : models) {
    a.total_queue += m.queue_count;  // wraps
    a.total_prompt_tokens += m.prompt_tokens;
    a.total_completion_tokens += m.completion_tokens;
    a.any_processing = a.any_processing || m.processing;
    a.any_loading = a.any_loading || m.loading;
  }
  return a;
}

}  // namespace

asio::awaitable<Inventory> retry_fetch_n(int attempts, FetchAttempt fetch) {
  // The first fetch runs whatever `attempts` says, so 0 also gives one call. With 3, a failure
  // followed by a connected answer makes two calls; if none connects, the last result is returned.
  // There is no pause between attempts.
  Inventory result = co_await fetch();
  for (int k = 1; k < attempts && !result.status.connected; ++k) result = co_await fetch();
  co_return result;
}

asio::awaitable<Inventory> fetch_with_retry(bool connected_before, FetchAttempt fetch) {
  // A provider that was connected gets 3 attempts, so that one failed fetch does not show it as
  // lost; one that was not gets a single attempt.
  return retry_fetch_n(connected_before ? 3 : 1, std::move(fetch));
}

asio::awaitable<state::StatusSnapshot> refresh_status_tracked(ProviderSet& set, config::Settings settings,
                                                              std::optional<state::StatusSnapshot> previous,
                                                              scan::Tracker* tracker) {
  scan::begin(tracker, settings);
  const bool ollama_before = previous && previous->ollama.connected;
  const bool lmstudio_before = previous && previous->lmstudio.connected;

  // Held until the function ends, and built from the same settings that are read again below, so
  // the custom lists match entry by entry.
  const Providers providers = set.of(settings);
  std::vector<asio::awaitable<Inventory>> branches;
  branches.reserve(2 + providers.custom.size());
  branches.push_back(refresh_provider(providers.ollama, ollama_before, tracker));
  branches.push_back(refresh_provider(providers.lmstudio, lmstudio_before, tracker));
  for (const auto& p : providers.custom) {
    bool before = false;
    if (previous) {
      // A custom provider absent from the previous snapshot, such as a newly added one, counts as
      // not connected.
      auto it = previous->custom.find(p->label());
      before = it != previous->custom.end() && it->second.connected;
    }
    branches.push_back(refresh_provider(p, before, tracker));
  }
  std::vector<Inventory> results = co_await runtime::when_all(std::move(branches));

  state::StatusSnapshot snap;
  snap.ollama = std::move(results[0].status);
  snap.lmstudio = std::move(results[1].status);
  // Models are joined in branch order: Ollama, LM Studio, then the custom providers as listed.
  // Only the statuses of the first two have been moved out so far, so their models are still in
  // place.
  for (auto& r : results)
    for (auto& m : r.models) snap.models.push_back(std::move(m));
  // Results 0 and 1 are the built-in providers, so custom entry k is at k + 2. When two entries
  // share an id, the later status replaces the earlier one.
  for (std::size_t k = 0; k < settings.custom_providers.size(); ++k)
    snap.custom.insert_or_assign(settings.custom_providers[k].id, std::move(results[k + 2].status));
  // Must come after the models are gathered, since the sums are taken over the complete list.
  snap.activity = totals(snap.models);
  snap.updated_at = support::rfc3339_now();
  co_return snap;
}

asio::awaitable<state::StatusSnapshot> refresh_status(ProviderSet& set, config::Settings settings,
                                                      std::optional<state::StatusSnapshot> previous) {
  return refresh_status_tracked(set, std::move(settings), std::move(previous), nullptr);
}

const json::Record& ProviderTest::json_record() {
  static const json::Record r =
      json::record<ProviderTest>("ProviderTest", {
                                                     json::field<&ProviderTest::lmstudio>("lmstudio"),
                                                     json::field<&ProviderTest::ollama>("ollama"),
                                                 });
  return r;
}

asio::awaitable<ProviderTest> test_providers(ProviderSet& set, config::Settings settings) {
  const Providers providers = set.of(settings);
  std::vector<asio::awaitable<Inventory>> branches;
  branches.push_back(test_provider(providers.ollama));
  branches.push_back(test_provider(providers.lmstudio));
  std::vector<Inventory> results = co_await runtime::when_all(std::move(branches));
  // The indexes are crossed on purpose: LM Studio was pushed second but is the first member of the
  // result.
  co_return ProviderTest{std::move(results[1].status), std::move(results[0].status)};
}

}  // namespace lumivane::providers
