/*
 * Ties the members of the status structs to their JSON names, creates the starting snapshot and
 * turns a snapshot into text. StatusSnapshot is the root: it holds ProviderStatus, ModelRecord and
 * ActivitySnapshot values, and each ModelRecord holds ModelActiveRequest values, while
 * ProviderScan and PullJob stand apart from it. StatusService starts from defaults(), merges its
 * activities onto a copy of the report it holds and passes the result to snapshot_to_json(). The
 * only state kept here is one constant table per struct, built on first use.
 */
#include "state/status.hpp"

#include "support/time.hpp"

namespace lumivane::state {

using json::field;
using json::Record;

// Used for `ollama`, `lmstudio` and each value of `custom` in StatusSnapshot, so a key changed
// here changes in all three places.
const Record& ProviderStatus::json_record() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. The reference returned stays valid until static destruction, so callers need
  // no copy.
  static const Record r =
      json::record<ProviderStatus>("ProviderStatus", {
                                                         field<&ProviderStatus::connected>("connected"),
                                                         field<&ProviderStatus::error>("error"),
                                                         field<&ProviderStatus::model_count>("model_count"),
                                                         field<&ProviderStatus::loaded_count>("loaded_count"),
                                                         field<&ProviderStatus::version>("version"),
                                                         field<&ProviderStatus::enabled>("enabled"),
                                                         field<&ProviderStatus::backend>("backend"),
                                                     });
  return r;
}

// The member pointers are checked by the compiler but the key strings are not: renaming a member
// breaks the build here, while a mistyped key only shows in the JSON that clients receive.
const Record& ModelActiveRequest::json_record() {
  static const Record r = json::record<ModelActiveRequest>(
      "ModelActiveRequest", {
                                field<&ModelActiveRequest::id>("id"),
                                field<&ModelActiveRequest::phase>("phase"),
                                field<&ModelActiveRequest::progress_percent>("progress_percent"),
                                field<&ModelActiveRequest::completion_tokens>("completion_tokens"),
                                field<&ModelActiveRequest::tokens_per_sec>("tokens_per_sec"),
                            });
  return r;
}

// `id` is stored beside `provider` and `name` rather than derived from them here, so whoever fills
// a record must keep the three in step. The optional members can tell "not known" from zero: an
// empty `context_length` differs from 0, but a `vram_bytes` nobody set is simply 0. `load_config`
// is free-form JSON, so its inner keys are not fixed by this table.
const Record& ModelRecord::json_record() {
  static const Record r =
      json::record<ModelRecord>("ModelRecord", {
                                                   field<&ModelRecord::id>("id"),
                                                   field<&ModelRecord::name>("name"),
                                                   field<&ModelRecord::provider>("provider"),
                                                   field<&ModelRecord::loaded>("loaded"),
                                                   field<&ModelRecord::loading>("loading"),
                                                   field<&ModelRecord::load_percent>("load_percent"),
                                                   field<&ModelRecord::size_bytes>("size_bytes"),
                                                   field<&ModelRecord::vram_bytes>("vram_bytes"),
                                                   field<&ModelRecord::context_length>("context_length"),
                                                   field<&ModelRecord::expires_at>("expires_at"),
                                                   field<&ModelRecord::instance_id>("instance_id"),
                                                   field<&ModelRecord::processing>("processing"),
                                                   field<&ModelRecord::queue_count>("queue_count"),
                                                   field<&ModelRecord::prompt_tokens>("prompt_tokens"),
                                                   field<&ModelRecord::completion_tokens>("completion_tokens"),
                                                   field<&ModelRecord::tokens_per_sec>("tokens_per_sec"),
                                                   field<&ModelRecord::phase>("phase"),
                                                   field<&ModelRecord::load_config>("load_config"),
                                                   field<&ModelRecord::format>("format"),
                                                   field<&ModelRecord::quantization>("quantization"),
                                                   field<&ModelRecord::parameter_size>("parameter_size"),
                                                   field<&ModelRecord::family>("family"),
                                                   field<&ModelRecord::active_requests>("active_requests"),
                                               });
  return r;
}

// The totals are stored values, not sums made while writing, so they are only as current as the
// code that last set them.
const Record& ActivitySnapshot::json_record() {
  static const Record r = json::record<ActivitySnapshot>(
      "ActivitySnapshot", {
                              field<&ActivitySnapshot::any_processing>("any_processing"),
                              field<&ActivitySnapshot::any_loading>("any_loading"),
                              field<&ActivitySnapshot::total_queue>("total_queue"),
                              field<&ActivitySnapshot::total_prompt_tokens>("total_prompt_tokens"),
                              field<&ActivitySnapshot::total_completion_tokens>("total_completion_tokens"),
                          });
  return r;
}

// The names inside `custom` are provider ids, which are data and not keys from this table. Byte
// order puts capitals first: "Zed" comes before "abc".
const Record& StatusSnapshot::json_record() {
  static const Record r =
      json::record<StatusSnapshot>("StatusSnapshot", {
                                                         field<&StatusSnapshot::ollama>("ollama"),
                                                         field<&StatusSnapshot::lmstudio>("lmstudio"),
                                                         field<&StatusSnapshot::models>("models"),
                                                         field<&StatusSnapshot::activity>("activity"),
                                                         field<&StatusSnapshot::updated_at>("updated_at"),
                                                         field<&StatusSnapshot::custom>("custom"),
                                                     });
  return r;
}

// `finished` is a flag of its own and does not follow from the counts: a fresh scan has `done`
// equal to `total`, both 0, and is still not finished.
const Record& ProviderScan::json_record() {
  static const Record r = json::record<ProviderScan>("ProviderScan", {
                                                                         field<&ProviderScan::total>("total"),
                                                                         field<&ProviderScan::done>("done"),
                                                                         field<&ProviderScan::pending>("pending"),
                                                                         field<&ProviderScan::finished>("finished"),
                                                                     });
  return r;
}

// `percent` is not derived from the byte counts here: moving `downloaded_bytes` from 50 to 100 of
// 200 leaves it unchanged until it is set too. `total_bytes` starts at 0, so code that computes a
// percentage must check it before dividing.
const Record& PullJob::json_record() {
  static const Record r = json::record<PullJob>("PullJob", {
                                                               field<&PullJob::job_id>("job_id"),
                                                               field<&PullJob::provider>("provider"),
                                                               field<&PullJob::model>("model"),
                                                               field<&PullJob::status>("status"),
                                                               field<&PullJob::total_bytes>("total_bytes"),
                                                               field<&PullJob::downloaded_bytes>("downloaded_bytes"),
                                                               field<&PullJob::percent>("percent"),
                                                               field<&PullJob::message>("message"),
                                                               field<&PullJob::error>("error"),
                                                               field<&PullJob::updated_at>("updated_at"),
                                                           });
  return r;
}

// Everything but the time comes from the member initialisers in the header, so a new member needs
// a suitable initial value there.
StatusSnapshot StatusSnapshot::defaults() {
  StatusSnapshot s;
  // Without this the stamp would be an empty string, and StatusService would show it in any view
  // built before the first report or publication. The defaulted operator== compares the stamp too,
  // so two default snapshots made at different times can differ.
  s.updated_at = support::rfc3339_now();
  return s;
}

// Writes the whole snapshot on every call; StatusService::view_text() keeps the result until
// something changes. An exception from the writer passes through to the caller: publish_stamped()
// catches it, logs an error and sends nothing.
std::string snapshot_to_json(const StatusSnapshot& s) { return json::to_json(s); }

}  // namespace lumivane::state
