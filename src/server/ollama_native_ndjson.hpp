#pragma once
// Ollama's native chat API (/api/chat, NDJSON): translation of an OpenAI chat request body,
// the OpenAI chunk events made from its streamed answer, and the line splitting of that answer.
// The accumulator of one answer stream is in server/ollama_native_ndjson_accum.hpp.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace lumivane::server::ollama_native_ndjson {

namespace accum {
class OllamaAccum;
}

// Native /api/chat body for an OpenAI chat request body. Never fails and leaves `body`
// untouched; `stream` is always true (the reply is always read as a stream). Serialise
// with json::dump for ascending key order.
nlohmann::json openai_body_to_ollama_chat(const nlohmann::json& body);

// One server-sent event "data: {chunk}\n\n" carrying `piece` as the delta's `content`, or as
// its `reasoning_content` when `reasoning` is set. No id, created or model (the stamp adds them).
std::string openai_delta_sse(std::string_view piece, bool reasoning);
// The same, appended to `out` (the hot path: no temporary per chunk).
void append_delta_sse(std::string& out, std::string_view piece, bool reasoning);

// The closing event: empty delta, the accumulator's finish reason ("stop" when none) and the
// usage counts.
std::string openai_final_sse(const accum::OllamaAccum& accum);
void append_final_sse(std::string& out, const accum::OllamaAccum& accum);

// Splits a byte stream that arrives in pieces into lines (separator "\n"; a "\r" before it is
// left for the line's reader, which trims). Complete lines are handed over as views into the
// piece just fed wherever possible; only a line cut between two pieces is copied, once.
class LineSplitter {
 public:
  // Calls on_line(std::string_view) for every line that this piece completes.
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = bytes.find('\n', start);
      if (nl == std::string_view::npos) break;
      if (partial_.empty()) {
        on_line(bytes.substr(start, nl - start));
      } else {
        partial_.append(bytes.data() + start, nl - start);
        on_line(std::string_view(partial_));
        partial_.clear();
      }
      start = nl + 1;
    }
    partial_.append(bytes.data() + start, bytes.size() - start);
  }

  // At the end of the body: hands over the last line when it had no line feed.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (partial_.empty()) return;
    std::string last = std::move(partial_);
    partial_.clear();
    on_line(std::string_view(last));
  }

  // Bytes of the line not yet completed.
  std::size_t pending_bytes() const { return partial_.size(); }

 private:
  std::string partial_;
};

}  // namespace lumivane::server::ollama_native_ndjson
