// The scan that reads streamed events without a JSON tree against the full parse: for any
// input, ChunkStamp::stamp_line gives the bytes stamp_line_parsed gives, and an accumulator fed
// by the scan ends in the state of one fed by the parse. The input is one or more events, one
// per line.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"
#include "gateway/event_scan.hpp"
#include "gateway/openai_contract.hpp"
#include "gateway/sse_accum.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"

namespace lumivane::fuzz {
namespace {

std::string state_of(const gateway::sse_accum::SseAccum& a) {
  std::string out = json::dump(a.build_chat_completion("m", std::chrono::system_clock::time_point{}));
  out += "|" + a.phase + "|" + std::to_string(a.completion_tokens) + "|" + std::to_string(a.prompt_tokens) + "|" +
         a.pending_text + "|" + (a.usage ? json::dump(*a.usage) : "none");
  return out;
}

}  // namespace
}  // namespace lumivane::fuzz

LUMIVANE_FUZZ_TARGET(event_scan) {
  using namespace lumivane;
  using fuzz::check;
  const gateway::openai_contract::ChunkStamp stamp{"chatcmpl-1", "m\"odel", 1700000000};
  gateway::sse_accum::SseAccum fast;
  gateway::sse_accum::SseAccum slow;
  std::string_view rest = input;
  for (;;) {
    const std::size_t nl = rest.find('\n');
    const std::string_view event = rest.substr(0, nl);
    const std::string line = "data: " + std::string(event);
    const auto a = stamp.stamp_line(line);
    const auto b = gateway::openai_contract::stamp_line_parsed(stamp, line);
    check(a == b, "the scanned stamp differs from the parsed one");
    // Whatever the scan accepts, it writes back as the writer writes the parse.
    gateway::event_scan::EventScan scan;
    if (scan.scan(event)) {
      std::string written;
      scan.write(written, *scan.root());
      check(written == json::dump(json::parse_payload(event)), "the scan's write differs from the parse's");
    }
    fast.process_data_line(event);
    slow.process_data_line_parsed(event);
    check(fuzz::state_of(fast) == fuzz::state_of(slow), "the scanned accumulation differs from the parsed one");
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}
