// Per-chunk cost of the gateway's hot path: stamping an OpenAI SSE line, and translating one
// Ollama NDJSON line into OpenAI chunks. Run: ./build/gateway_bench
#include <benchmark/benchmark.h>

#include <string>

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

void OllamaNdjsonLine(benchmark::State& state) {
  const std::string line =
      R"({"model":"llama3:8b","created_at":"2026-12-16T10:00:00.123456Z","message":{"role":"assistant","content":" world"},"done":false})";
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
BENCHMARK(OllamaNdjsonLine);

}  // namespace

BENCHMARK_MAIN();
