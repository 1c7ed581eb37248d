/*
 * Picks job ids and stores download jobs by id; issue_id reserves nothing, so a job must be
 * inserted before the next id is issued.
 */
#include "state/pull_jobs.hpp"

namespace lumivane::state {

std::string PullJobs::issue_id(std::string_view kind, std::int64_t unix_ms) const {
  std::string base = "pull-";
  base += kind;
  base += '-';
  base += std::to_string(unix_ms);
  if (!jobs_.contains(base)) return base;
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!jobs_.contains(candidate)) return candidate;
  }
}

void PullJobs::insert(PullJob job) {
  // Copied out first, because the job holding the id is moved in the next call.
  std::string id = job.job_id;
  jobs_.insert_or_assign(std::move(id), std::move(job));
}

std::optional<PullJob> PullJobs::find(const std::string& id) const {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lumivane::state
