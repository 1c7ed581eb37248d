// The accumulator of an OpenAI event stream (pass-through): the upstream bytes arrive in
// input-chosen pieces, are split into lines, and the payload of each `data:` line goes to
// SseAccum::process_data_line; at the end the chat completion is built and the last
// generation event drained.
//
// Flags: bit 0 drains a generation event after every line (as the publication cadence would).
#include <chrono>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "gateway/sse_accum.hpp"
#include "json/writer.hpp"
#include "support/line_splitter.hpp"
#include "support/text.hpp"

namespace lumivane::fuzz {
namespace {

void check_state(const gateway::sse_accum::SseAccum& a) {
  check(a.phase == "processing" || a.phase == "thinking" || a.phase == "generating", "an unknown phase");
  check(a.tool_calls.size() <= gateway::sse_accum::TOOL_CALL_INDEX_LIMIT, "more tool calls than the limit");
}

}  // namespace
}  // namespace lumivane::fuzz

LUMIVANE_FUZZ_TARGET(sse_accum) {
  using namespace lumivane;
  using fuzz::check;
  using gateway::sse_accum::GENERATION_DELTA_MAX_BYTES;

  const fuzz::Framed f = fuzz::frame(input);
  const bool drain_each = f.flags & 1;
  gateway::sse_accum::SseAccum accum;
  support::LineSplitter splitter;
  auto on_line = [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) return;
    accum.process_data_line(support::trim_ascii_space(line.substr(5)));
    fuzz::check_state(accum);
    if (drain_each) fuzz::check_generation_event(accum.drain_generation_event("p", "m"), GENERATION_DELTA_MAX_BYTES);
  };
  for (std::string_view piece : f.pieces) splitter.feed(piece, on_line);
  splitter.finish(on_line);

  const nlohmann::json completion = accum.build_chat_completion(
      "fuzz/model", std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  fuzz::check_json_object(json::dump(completion), "a chat completion that is not a JSON object");
  fuzz::check_generation_event(accum.drain_generation_event("p", "m"), GENERATION_DELTA_MAX_BYTES);
  check(!accum.drain_generation_event("p", "m"), "a second generation event without new text");
}
