#include "state/settings_store.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "config/settings_file.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace lumivane::state {

namespace asio = boost::asio;

namespace {

struct SaveJob {
  SettingsStore::Edit edit;
  SettingsStore::AfterWrite after_write;
  bool keep_on_failure = false;
  runtime::ChannelSender<SettingsStore::Saved> done;
};

}  // namespace

// The queue of saves and its worker: one task takes the jobs in order while there are any,
// so a save never waits on a lock, and a caller that is aborted while waiting leaves its job
// to be finished all the same.
struct SettingsStore::Core {
  config::Settings live;
  std::deque<std::shared_ptr<SaveJob>> queue;
  bool working = false;
};

namespace {

using Core = SettingsStore::Core;
using Saved = SettingsStore::Saved;

asio::awaitable<Saved> run_job(std::shared_ptr<Core> core, std::shared_ptr<SaveJob> job) {
  config::Settings changed = core->live;
  if (!job->edit(changed)) co_return core->live;
  std::optional<config::Settings> kept;
  if (job->keep_on_failure) kept = changed;
  // The job is built before the co_await: g++ 12 frees capturing lambdas written inside a
  // co_await expression twice.
  std::optional<config::Settings> previous;
  if (job->after_write) previous = core->live;
  auto write = [s = std::move(changed), previous = std::move(previous), after = job->after_write] {
    support::Result<config::Settings> saved = config::save_settings(s);
    if (saved && after) after(*previous, *saved);
    return saved;
  };
  support::Result<config::Settings> saved = co_await runtime::spawn_blocking(std::move(write));
  if (!saved) {
    if (kept) core->live = std::move(*kept);
    co_return support::fail(std::move(saved).error());
  }
  core->live = *saved;
  co_return std::move(*saved);
}

// A change that always has something to save.
SettingsStore::Edit always(SettingsStore::Change change) {
  return [change = std::move(change)](config::Settings& s) {
    change(s);
    return true;
  };
}

// Clears the worker mark however the worker ends, so the next save starts a new one.
struct WorkingMark {
  Core& core;
  ~WorkingMark() { core.working = false; }
};

asio::awaitable<void> work(std::shared_ptr<Core> core) {
  WorkingMark mark{*core};
  while (!core->queue.empty()) {
    std::shared_ptr<SaveJob> job = std::move(core->queue.front());
    core->queue.pop_front();
    Saved outcome;
    try {
      outcome = co_await run_job(core, job);
    } catch (const std::exception& e) {
      if (runtime::is_cancellation(e)) throw;
      outcome = support::fail(std::string(e.what()));
    }
    job->done.try_send(std::move(outcome));
  }
}

}  // namespace

SettingsStore::SettingsStore(config::Settings initial) : core_(std::make_shared<Core>()) {
  core_->live = std::move(initial);
}

const config::Settings& SettingsStore::live() const { return core_->live; }

void SettingsStore::set_live(config::Settings settings) { core_->live = std::move(settings); }

asio::awaitable<SettingsStore::Saved> SettingsStore::save(config::Settings settings, AfterWrite after_write) {
  Edit replace = [s = std::move(settings)](config::Settings& live) {
    live = s;
    return true;
  };
  co_return co_await enqueue(std::move(replace), std::move(after_write), false);
}

asio::awaitable<SettingsStore::Saved> SettingsStore::update(Change change, bool keep_on_failure) {
  co_return co_await enqueue(always(std::move(change)), {}, keep_on_failure);
}

asio::awaitable<SettingsStore::Saved> SettingsStore::update_if(Edit edit, bool keep_on_failure) {
  co_return co_await enqueue(std::move(edit), {}, keep_on_failure);
}

asio::awaitable<SettingsStore::Saved> SettingsStore::enqueue(Edit edit, AfterWrite after_write,
                                                             bool keep_on_failure) {
  auto [tx, rx] = runtime::make_channel<Saved>(1);
  auto job = std::make_shared<SaveJob>();
  job->edit = std::move(edit);
  job->after_write = std::move(after_write);
  job->keep_on_failure = keep_on_failure;
  job->done = std::move(tx);
  core_->queue.push_back(std::move(job));
  if (!core_->working) {
    core_->working = true;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    runtime::spawn(executor, work(core_));
  }
  std::optional<Saved> outcome = co_await rx.recv();
  if (!outcome) co_return support::fail(std::string("the settings save was interrupted"));
  co_return std::move(*outcome);
}

}  // namespace lumivane::state
