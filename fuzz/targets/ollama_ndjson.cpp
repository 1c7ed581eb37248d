// The translation of Ollama's native chat stream: the NDJSON bytes arrive in input-chosen
// pieces, are split into lines by the native line splitter and go to OllamaAccum::process_line,
// whose output must be whole OpenAI chunk events; at the end the last line without a line
// feed, the chat completion and the last generation event.
//
// Flags: bit 0 drains a generation event after every line.
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "adapters/ollama/native_ndjson.hpp"
#include "adapters/ollama/native_ndjson_accum.hpp"
#include "adapters/openai.hpp"
#include "fuzz_target.hpp"
#include "json/writer.hpp"

LUMIVANE_FUZZ_TARGET(ollama_ndjson) {
  using namespace lumivane;
  using adapters::openai::GENERATION_DELTA_MAX_BYTES;
  using fuzz::check;

  const fuzz::Framed f = fuzz::frame(input);
  const bool drain_each = f.flags & 1;
  adapters::ollama::native_ndjson::accum::OllamaAccum accum;
  adapters::ollama::native_ndjson::LineSplitter splitter;
  auto on_line = [&](std::string_view line) {
    if (std::optional<std::string> events = accum.process_line(line)) fuzz::check_sse_events(*events);
    check(accum.phase == "processing" || accum.phase == "thinking" || accum.phase == "generating", "an unknown phase");
    check(!std::isnan(accum.prompt_progress) && !std::isnan(accum.load_progress), "a progress that is not a number");
    if (drain_each) fuzz::check_generation_event(accum.drain_generation_event("p", "m"), GENERATION_DELTA_MAX_BYTES);
  };
  for (std::string_view piece : f.pieces) splitter.feed(piece, on_line);
  splitter.finish(on_line);
  check(splitter.pending_bytes() == 0, "the splitter kept bytes after its end");

  const nlohmann::json completion = accum.build_chat_completion(
      "fuzz/model", std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  fuzz::check_json_object(json::dump(completion), "a chat completion that is not a JSON object");
  fuzz::check_generation_event(accum.drain_generation_event("p", "m"), GENERATION_DELTA_MAX_BYTES);
}
