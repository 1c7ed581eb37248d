#pragma once
// The download jobs of this process's life, by job id. Jobs are only ever added and changed,
// never removed: a job stays readable, in its last state, until the process ends.
//
// Runtime thread only, like the rest of the shared state: every call is synchronous, so the
// event loop serialises them and no lock is needed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "state/status.hpp"

namespace lumivane::state {

class PullJobs {
 public:
  // A job id not yet in use: "pull-{kind}-{unix_ms}" for the first job of that kind and
  // millisecond, then the same with "-2", "-3", ... appended.
  std::string issue_id(std::string_view kind, std::int64_t unix_ms) const;

  // Stores `job` under its id (replacing a job stored there).
  void insert(PullJob job);

  // Applies `change(PullJob&)` to the job and returns a copy of the result; nullopt (and
  // nothing changed) when there is no such job.
  template <class F>
  std::optional<PullJob> update(const std::string& id, F&& change) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    change(it->second);
    return it->second;
  }

  std::optional<PullJob> find(const std::string& id) const;
  std::size_t size() const { return jobs_.size(); }

 private:
  std::unordered_map<std::string, PullJob> jobs_;
};

}  // namespace lumivane::state
