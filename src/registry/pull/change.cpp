/*
 * Writes a change into a job, testing whether each optional is engaged, not its value, so a held 0
 * or empty string overwrites too.
 */
#include "registry/pull/change.hpp"

namespace lumivane::registry::pull {

void JobChange::apply_to(state::PullJob& job) const {
  if (status) job.status = *status;
  if (total_bytes) job.total_bytes = *total_bytes;
  if (downloaded_bytes) job.downloaded_bytes = *downloaded_bytes;
  if (percent) job.percent = *percent;
  if (message) job.message = *message;
  if (error) job.error = *error;
}

}  // namespace lumivane::registry::pull
