#pragma once
// Download jobs: a user downloads a model into a provider (Ollama, LM Studio, or a custom
// provider that serves either native API) by starting a job. start_pull() checks the target,
// records the job ("pending") and spawns its task on the caller's executor; the task resolves
// the target again, runs the provider's download (ollama_pull.hpp, lmstudio_pull.hpp), which
// reports through update_job(), marks a failure "error", and ends with one refreshed status
// snapshot stored and sent.
//
// Every change of a job is sent on the status channel as the bare job object. Jobs are never
// cancelled or removed. The tasks run on the shared runtime and hold the shared state, so none
// outlives what it touches. Nothing here logs: a failure is told in the route's answer or the
// job.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "adapters/provider.hpp"
#include "config/settings.hpp"
#include "http/headers.hpp"
#include "json/reader.hpp"
#include "providers/provider_set.hpp"
#include "registry/pull/change.hpp"
#include "registry/pull/limits.hpp"
#include "runtime/clock.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace lumivane::registry::pull {

// The body of POST /api/models/pull.
struct PullRequest {
  std::string provider;                 // "ollama", "lmstudio", or a custom provider's id
  std::string name;                     // an Ollama model name, or a repository id, model key or URL for LM Studio
  std::optional<std::string> filename;  // a file of the repository (LM Studio only)
  static const json::Record& json_record();
  bool operator==(const PullRequest&) const = default;
};

// A download whose answer streams its progress (Ollama's pull).
struct OllamaTarget {
  std::string base_url;  // without trailing "/"
  std::optional<std::string> token;
  const adapters::NativePull* pull = nullptr;  // the provider's download
  bool operator==(const OllamaTarget&) const = default;
};

// A download whose status is polled (LM Studio's download).
struct LmStudioTarget {
  std::string base_url;   // without trailing "/"
  http::Headers headers;  // sent with every request of the job
  const adapters::NativePull* pull = nullptr;  // the provider's download
};

// Where a download goes: the alternative follows the download's progress protocol.
using PullTarget = std::variant<OllamaTarget, LmStudioTarget>;

// The name job ids give the download: "ollama" for a streamed one, "lmstudio" for a polled one.
std::string_view kind_name(const PullTarget& target);

// "{} does not support downloads (no Ollama or LM Studio native API at {})".
std::string no_download_api_message(std::string_view name, std::string_view url);

// The target of `provider` (a key, exact and case-sensitive) among `available`
// (providers::Providers::find: "ollama" and "lmstudio" are the built-in providers whether
// switched on or not; otherwise the first enabled custom provider with that id), else
// providers::unknown_provider. The provider's download at this moment (its pull_now: a custom
// provider asks its server, up to two requests) with its native access, else the "does not
// support downloads" failure (the URL shown without userinfo).
boost::asio::awaitable<support::Result<PullTarget>> resolve_target(providers::Providers available,
                                                                   std::string provider);

// The job's `model`: `name` for an Ollama target; for LM Studio `name` unless `filename` is
// present, not empty and not contained in `name`, then `name` without trailing "/"s, "/" and
// `filename`.
std::string job_model(const PullTarget& target, const std::string& name, const std::optional<std::string>& filename);

// Applies `change` to the stored job, stamps it now and sends it; nothing for an unknown id.
void update_job(state::AppState& state, const std::string& job_id, const JobChange& change);
// Sends the job's JSON on the status channel (an empty text, which is not sent, when it cannot
// be written).
void broadcast_job(state::AppState& state, const state::PullJob& job);
// Refreshes every provider once (no previous snapshot, nothing merged), stores the report and
// sends it.
boost::asio::awaitable<void> refresh_status_and_broadcast(state::SharedState state);

// How jobs are timed; the defaults are the real ones.
struct PullOptions {
  runtime::Clock* clock = &runtime::system_clock();
  Limits limits{};
};

// Checks the target and starts the job: records it, sends it and spawns its task on the
// calling coroutine's executor. The job id, or the resolution's failure (then nothing is
// recorded, sent or started).
boost::asio::awaitable<support::Result<std::string>> start_pull(state::SharedState state, PullRequest request,
                                                                PullOptions options = {});

// The job's task: resolves the provider again, runs the download, records a failure as
// "error", then refresh_status_and_broadcast in every case.
boost::asio::awaitable<void> run_job(state::SharedState state, std::string job_id, PullRequest request,
                                     PullOptions options);

}  // namespace lumivane::registry::pull
