// Per-chunk cost of the gateway's hot path: stamping an OpenAI SSE line, and translating one
// Ollama NDJSON line or one LM Studio native SSE line into OpenAI chunks. Run:
// ./build/gateway_bench
#include <benchmark/benchmark.h>

#include <string>

#include "adapters/lmstudio/native_sse_accum.hpp"
#include "adapters/ollama/native_ndjson_accum.hpp"
#include "gateway/openai_contract.hpp"

namespace {

using lumivane::adapters::ollama::native_ndjson::accum::OllamaAccum;
using lumivane::gateway::openai_contract::ChunkStamp;

void StampDataLine(benchmark::State& state) {
  const ChunkStamp stamp = ChunkStamp::make("3f2a9c4e-1b7d-4e8a-9c0f-5d6e7f8a9b0c", "llama3:8b");
  const std::string line =
      R"(data: {"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":" world"},"finish_reason":null}]})";
  for (auto _ : state) {
    auto out = stamp.stamp_line(line);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(StampDataLine);

void PassThroughNonDataLine(benchmark::State& state) {
  const ChunkStamp stamp = ChunkStamp::make("3f2a9c4e-1b7d-4e8a-9c0f-5d6e7f8a9b0c", "llama3:8b");
  const std::string line = ": keep-alive comment";
  for (auto _ : state) {
    auto out = stamp.stamp_line(line);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(PassThroughNonDataLine);

// A line of text, read by the event scan; the Parsed variant carries a member whose key holds an
// escape, which the scan declines: the full parse the translator falls back on.
void ollama_line(benchmark::State& state, const std::string& line) {
  OllamaAccum accum;
  for (auto _ : state) {
    auto out = accum.process_line(line);
    benchmark::DoNotOptimize(out);
    if (accum.content.size() > (1u << 20)) {
      state.PauseTiming();
      accum = OllamaAccum{};
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
void OllamaNdjsonLine(benchmark::State& state) {
  ollama_line(state,
              R"({"model":"llama3:8b","created_at":"2026-12-16T10:00:00.123456Z","message":{"role":"assistant","content":" world"},"done":false})");
}
void OllamaNdjsonLineParsed(benchmark::State& state) {
  ollama_line(state,
              R"({"\u0078":0,"model":"llama3:8b","created_at":"2026-12-16T10:00:00.123456Z","message":{"role":"assistant","content":" world"},"done":false})");
}
BENCHMARK(OllamaNdjsonLine);
BENCHMARK(OllamaNdjsonLineParsed);

// A message delta of LM Studio's native stream (its data line; the event line before it is a
// name only).
void lms_line(benchmark::State& state, const std::string& line) {
  using lumivane::adapters::lmstudio::native_sse::accum::LmsNativeAccum;
  using lumivane::adapters::lmstudio::native_sse::accum::LmsSseLineParser;
  LmsNativeAccum accum;
  LmsSseLineParser parser;
  (void)parser.handle_line("event: message.delta", accum);
  for (auto _ : state) {
    auto out = parser.handle_line(line, accum);
    benchmark::DoNotOptimize(out);
    if (accum.pending_text.size() > (1u << 20)) {
      state.PauseTiming();
      accum = LmsNativeAccum{};
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
void LmsSseLine(benchmark::State& state) { lms_line(state, R"(data: {"type":"message.delta","content":" world"})"); }
void LmsSseLineParsed(benchmark::State& state) {
  lms_line(state, R"(data: {"\u0078":0,"type":"message.delta","content":" world"})");
}
BENCHMARK(LmsSseLine);
BENCHMARK(LmsSseLineParsed);

}  // namespace

BENCHMARK_MAIN();
