/*
 * Runs model downloads as background jobs and publishes their progress. start_pull resolves the
 * provider, stores and announces a job, then spawns run_job, which resolves again and hands over
 * to the Ollama or LM Studio download. Changes to a stored job go through update_job, which writes
 * to the shared job store and then broadcasts the result. Failures travel as result values up to
 * run_job, which turns them into the job's error before it refreshes the provider status.
 */
#include "registry/pull/jobs.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "providers/provider_ref.hpp"
#include "providers/provider_set.hpp"
#include "providers/refresh.hpp"
#include "registry/pull/lmstudio_pull.hpp"
#include "registry/pull/ollama_pull.hpp"
#include "runtime/task.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/url.hpp"

namespace lumivane::registry::pull {

namespace asio = boost::asio;
using json::field;
using json::Presence;

// Built on the first call and shared afterwards; initialising a local static is thread-safe.
const json::Record& PullRequest::json_record() {
  static const json::Record r =
      json::record<PullRequest>("PullRequest", {
                                                   field<&PullRequest::provider>("provider"),
                                                   field<&PullRequest::name>("name"),
                                                   field<&PullRequest::filename>("filename", Presence::Optional),
                                               });
  return r;
}

std::string_view kind_name(const PullTarget& target) {
  return std::holds_alternative<OllamaTarget>(target) ? "ollama" : "lmstudio";
}

std::string no_download_api_message(std::string_view name, std::string_view url) {
  std::string text(name);
  text += " does not support downloads (no Ollama or LM Studio native API at ";
  text += url;
  text += ')';
  return text;
}

asio::awaitable<support::Result<PullTarget>> resolve_target(providers::Providers available, std::string provider) {
  const std::shared_ptr<adapters::Provider> found = available.find(providers::ProviderRef::of_key(provider));
  if (!found) co_return support::fail(providers::unknown_provider(provider));
  const adapters::NativePull* pull = co_await found->pull_now();
  adapters::NativeAccess access = found->native_access();
  if (!pull)
    co_return support::fail(no_download_api_message(found->display_name(), support::without_userinfo(access.base_url)));
  PullTarget target;
  // The progress protocol, not the provider's name, picks the alternative, so a custom provider is
  // treated like the built-in one whose protocol it uses. A streamed download carries a token, a
  // polled one a full set of headers.
  switch (pull->progress) {
    case adapters::PullProgress::StreamedLines:
      target = OllamaTarget{std::move(access.base_url), std::move(access.token), pull};
      break;
    case adapters::PullProgress::PolledStatus:
      target = LmStudioTarget{std::move(access.base_url), std::move(access.headers), pull};
      break;
  }
  co_return target;
}

std::string job_model(const PullTarget& target, const std::string& name, const std::optional<std::string>& filename) {
  if (std::holds_alternative<OllamaTarget>(target)) return name;
  // Keeps a file that `name` already mentions from being added twice. "org/repo/" with "m.gguf"
  // gives "org/repo/m.gguf", while "org/repo/m.gguf" with the same file stays unchanged.
  if (!filename || filename->empty() || name.find(*filename) != std::string::npos) return name;
  std::string model(support::trim_trailing(name, '/'));
  model += '/';
  model += *filename;
  return model;
}

void broadcast_job(state::AppState& state, const state::PullJob& job) {
  std::string text;
  // The exception is caught here because it would otherwise leave update_job and break off the
  // download that reported the progress.
  try {
    text = json::to_json(job);
  } catch (const std::exception&) {
    text.clear();
  }
  state.status.send_event(std::move(text));
}

void update_job(state::AppState& state, const std::string& job_id, const JobChange& change) {
  // The change and its time stamp are applied together inside the store's update. What is
  // broadcast is the job this update returned, not a second lookup that might already show a later
  // change.
  std::optional<state::PullJob> job = state.pull_jobs.update(job_id, [&](state::PullJob& j) {
    change.apply_to(j);
    j.updated_at = support::rfc3339_now();
  });
  if (job) broadcast_job(state, *job);
}

asio::awaitable<void> refresh_status_and_broadcast(state::SharedState state) {
  // The settings as they are now: changes made during the download count.
  config::Settings settings = state->settings.live();
  state::StatusSnapshot fresh = co_await providers::refresh_status_tracked(providers::provider_set(*state), std::move(settings), std::nullopt, nullptr);
  std::string text;
  // The JSON must be made before `fresh` is moved into the store below. The snapshot is stored
  // even when writing it as text fails.
  try {
    text = state::snapshot_to_json(fresh);
  } catch (const std::exception&) {
    text.clear();
  }
  state->status.store_provider_snapshot(std::move(fresh));
  state->status.send_event(std::move(text));
}

namespace {

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The download of one resolved target.
asio::awaitable<support::Result<void>> run_target(state::SharedState state, std::string job_id, PullTarget target,
                                                  PullRequest request, PullOptions options) {
  // `target` and `request` live in this coroutine's frame, so the members handed to the download
  // stay valid until it has finished.
  if (auto* ollama = std::get_if<OllamaTarget>(&target)) {
    co_return co_await run_ollama_pull(state, job_id, *ollama->pull, ollama->base_url, ollama->token, request.name,
                                       *options.clock, options.limits);
  }
  auto& lmstudio = std::get<LmStudioTarget>(target);
  co_return co_await run_lmstudio_pull(state, job_id, *lmstudio.pull, lmstudio.base_url, lmstudio.headers, request.name,
                                       request.filename, *options.clock, options.limits);
}

}  // namespace

asio::awaitable<void> run_job(state::SharedState state, std::string job_id, PullRequest request, PullOptions options) {
  // Takes the settings afresh instead of reusing what start_pull resolved. A provider removed or
  // changed in between makes the job end in "error" here, although start_pull had accepted it.
  providers::Providers available = providers::provider_set(*state).of(state->settings.live());
  support::Result<PullTarget> target = co_await resolve_target(std::move(available), request.provider);
  support::Result<void> outcome;
  if (!target) {
    outcome = support::fail(std::move(target).error());
  } else {
    outcome = co_await run_target(state, job_id, std::move(*target), std::move(request), options);
  }
  // Only a failure is written here; after a success the job keeps the state the download left it
  // in.
  if (!outcome) {
    JobChange change;
    change.status = "error";
    change.error = std::move(outcome).error();
    update_job(*state, job_id, change);
  }
  // Comes last so that the snapshot is taken after the download has ended and its failure, if any,
  // has been recorded.
  co_await refresh_status_and_broadcast(state);
}

asio::awaitable<support::Result<std::string>> start_pull(state::SharedState state, PullRequest request,
                                                         PullOptions options) {
  providers::Providers available = providers::provider_set(*state).of(state->settings.live());
  support::Result<PullTarget> target = co_await resolve_target(std::move(available), request.provider);
  // Leaves before an id is issued, so a refused request leaves no trace in the job store.
  if (!target) co_return support::fail(std::move(target).error());

  state::PullJob job;
  job.job_id = state->pull_jobs.issue_id(kind_name(*target), unix_ms_now());
  job.provider = request.provider;
  job.model = job_model(*target, request.name, request.filename);
  job.status = "pending";
  job.updated_at = support::rfc3339_now();
  // The job must be stored before its task is spawned, since update_job ignores an id it cannot
  // find. Sending it here also puts "pending" ahead of the task's own events.
  state->pull_jobs.insert(job);
  broadcast_job(*state, job);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The task gets its own copy of the job id and takes over `request`, which must not be read
  // after this. Nothing waits for the task: the id is returned while the download goes on, and
  // later failures show only in the job.
  runtime::spawn(executor, run_job(state, job.job_id, std::move(request), options));
  co_return job.job_id;
}

}  // namespace lumivane::registry::pull
