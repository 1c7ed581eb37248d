/*
 * Decodes one line of Ollama's progress stream and decides whether it is skipped, updates the job
 * or fails the pull. The one thing remembered between lines is the success flag, which goes from
 * false to true and is never reset here. The caller applies the returned effect and asks for the
 * flag once the stream has ended.
 */
#include "registry/pull/ollama_progress.hpp"

#include "support/text.hpp"
#include "support/utf8.hpp"

namespace lumivane::registry::pull {

using json::field;
using json::Presence;

const json::Record& OllamaPullChunk::json_record() {
  static const json::Record r = json::record<OllamaPullChunk>(
      "OllamaPullChunk", {
                             field<&OllamaPullChunk::status>("status", Presence::Defaulted),
                             field<&OllamaPullChunk::total>("total", Presence::Defaulted),
                             field<&OllamaPullChunk::completed>("completed", Presence::Defaulted),
                             field<&OllamaPullChunk::error>("error", Presence::Defaulted),
                         });
  return r;
}

PullLineEffect OllamaPullProgress::line(std::string_view bytes) {
  PullLineEffect effect;
  const std::string decoded = support::utf8_lossy(bytes);
  const std::string_view text = support::trim_unicode(decoded);
  if (text.empty()) return effect;
  OllamaPullChunk chunk;
  try {
    chunk = json::read_text<OllamaPullChunk>(text);
  } catch (const json::ReadError&) {
    return effect;
  }
  // Tested before `status`, so a line with both keys fails and does not mark success. Presence
  // alone decides: an empty error text fails too.
  if (chunk.error) {
    effect.kind = PullLineEffect::Kind::Fail;
    effect.failure = std::move(*chunk.error);
    return effect;
  }

  const std::uint64_t total = chunk.total.value_or(0);
  const std::uint64_t completed = chunk.completed.value_or(0);
  std::string step = chunk.status.value_or(std::string());
  const bool success = step.find("success") != std::string::npos;
  if (success) succeeded_ = true;

  JobChange& change = effect.change;
  change.status = success ? "completed" : "downloading";
  if (completed != 0) change.downloaded_bytes = completed;
  // Example: total 1000 without `completed` gives percent 0 and leaves the downloaded bytes unset.
  // A success line with a total gets the computed ratio; the fixed 100 is for one without.
  if (total != 0) {
    change.total_bytes = total;
    change.percent = completed == 0 ? 0.0f : percent_of(completed, total);
  } else if (success) {
    change.percent = 100.0f;
  }
  change.message = std::move(step);
  effect.kind = PullLineEffect::Kind::Update;
  return effect;
}

}  // namespace lumivane::registry::pull
