// Ollama's pull progress: the NDJSON bytes arrive in input-chosen pieces, are cut into bounded
// lines by PullLineReader and go to OllamaPullProgress::line, whose changes are applied to a
// job. The lines must not depend on where the pieces were cut, none may exceed the bound or
// hold a line feed, a failure ends the reading, every change must leave a job that writes as a
// JSON object with a known status and a percent that is a number.
//
// Flags: bit 0 bounds lines at 64 bytes (else the real bound).
#include <cmath>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "json/reader.hpp"
#include "registry/pull/ollama_progress.hpp"
#include "state/status.hpp"
#include "support/utf8.hpp"

LUMIVANE_FUZZ_TARGET(ollama_pull) {
  using namespace lumivane;
  using namespace lumivane::registry::pull;
  using fuzz::check;

  const fuzz::Framed f = fuzz::frame(input);
  const std::size_t bound = (f.flags & 1) ? 64 : kMaxPullLineBytes;

  // The lines of the stream read whole, as the reference.
  std::vector<std::string> whole;
  PullLineReader reference(bound);
  auto collect = [&](std::string_view line) {
    whole.emplace_back(line);
    return true;
  };
  reference.feed(f.stream, collect);
  reference.finish(collect);

  std::vector<std::string> lines;
  state::PullJob job;
  job.job_id = "j";
  job.status = "pending";
  OllamaPullProgress progress;
  PullLineReader reader(bound);
  bool failed = false;
  auto on_line = [&](std::string_view line) {
    check(!failed, "a line was handed over after a failure");
    check(line.size() <= bound, "a line over the bound");
    check(line.find('\n') == std::string_view::npos, "a line holding a line feed");
    lines.emplace_back(line);
    PullLineEffect effect = progress.line(line);
    if (effect.kind == PullLineEffect::Kind::Fail) {
      check(support::is_valid_utf8(effect.failure), "a failure text that is not UTF-8");
      failed = true;
      return false;
    }
    if (effect.kind == PullLineEffect::Kind::Update) {
      check(effect.change.status == "completed" || effect.change.status == "downloading", "an unknown status");
      check(effect.change.message.has_value(), "an update without a message");
      check(*effect.change.status != "completed" || progress.succeeded(), "completed without success");
      effect.change.apply_to(job);
      check(!std::isnan(job.percent), "a percent that is not a number");
      fuzz::check_json_object(json::to_json(job), "a job that is not a JSON object");
    }
    return true;
  };
  bool go_on = true;
  for (std::string_view piece : f.pieces) {
    go_on = reader.feed(piece, on_line);
    check(reader.pending_bytes() <= bound, "the reader holds more than the bound");
    if (!go_on) break;
  }
  if (go_on) reader.finish(on_line);

  // Up to a failure, the lines are those of the whole stream.
  check(lines.size() <= whole.size(), "more lines than the whole stream has");
  for (std::size_t i = 0; i < lines.size(); ++i) check(lines[i] == whole[i], "a line depends on the pieces");
  if (!failed) check(lines.size() == whole.size(), "a line was lost");
}
