#pragma once
// The live settings and the one way to change them for good: saves run one after the other,
// each writing the file first (on the blocking pool) and then making the saved copy live, so
// the file and the live settings always agree and no writer's change is lost.
//
// Runtime thread only: live() is a plain reference, valid until the next save completes.
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/settings.hpp"
#include "support/result.hpp"

namespace lumivane::state {

class SettingsStore {
 public:
  // The saved copy, or the save's error text.
  using Saved = support::Result<config::Settings>;
  using Change = std::function<void(config::Settings&)>;
  // A change that may find nothing to do: it answers whether the settings are to be saved.
  using Edit = std::function<bool(config::Settings&)>;
  // Work that belongs between a save's file write and the saved copy going live, run on the
  // blocking pool within the save's turn: it sees the live settings of that turn and the
  // saved copy. It must not throw.
  using AfterWrite = std::function<void(const config::Settings& previous, const config::Settings& saved)>;

  explicit SettingsStore(config::Settings initial);
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  const config::Settings& live() const;

  // Makes `settings` live without writing the file (a value already on disk, or a test's).
  void set_live(config::Settings settings);

  // Saves `settings` as they are and, on success, runs `after_write` and makes the saved
  // (normalised) copy live.
  boost::asio::awaitable<Saved> save(config::Settings settings, AfterWrite after_write = {});

  // Applies `change` to the live settings of the moment the save's turn comes, saves the
  // result and makes the saved copy live. With `keep_on_failure`, a failed save still makes
  // the changed copy live (the change stays for this run; the error is the caller's to report).
  boost::asio::awaitable<Saved> update(Change change, bool keep_on_failure = false);

  // As `update`, with the decision inside the save's turn: when `edit` answers false, nothing
  // is written and the live settings stay as they are (and are the answer).
  boost::asio::awaitable<Saved> update_if(Edit edit, bool keep_on_failure = false);

  // The live value and the queue of saves, shared with the task that works the queue off.
  struct Core;

 private:
  boost::asio::awaitable<Saved> enqueue(Edit edit, AfterWrite after_write, bool keep_on_failure);

  std::shared_ptr<Core> core_;
};

}  // namespace lumivane::state
