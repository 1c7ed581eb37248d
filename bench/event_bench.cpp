// Per-event cost of reading a streamed OpenAI event: ChunkStamp::stamp_line (the client's
// bytes) and SseAccum::process_data_line (the activity's figures), each by the scan that
// builds no JSON tree and by the full parse it falls back on, with the heap allocations each
// makes per event. Run: ./build/event_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "gateway/openai_contract.hpp"
#include "gateway/sse_accum.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Every heap allocation of the program is counted.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using lumivane::gateway::openai_contract::ChunkStamp;
using lumivane::gateway::openai_contract::stamp_line_parsed;
using lumivane::gateway::sse_accum::SseAccum;

// A chunk as OpenAI-compatible servers send it (members in their order, not the writer's).
const std::string kEvent =
    R"({"id":"chatcmpl-9f1c","object":"chat.completion.chunk","created":1734000000,"model":"qwen2.5:7b","system_fingerprint":"fp_ollama","choices":[{"index":0,"delta":{"role":"assistant","content":" world"},"logprobs":null,"finish_reason":null}]})";
const std::string kLine = "data: " + kEvent;

void per_event(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/event"] = benchmark::Counter(static_cast<double>(allocations.load() - before) /
                                                      static_cast<double>(state.iterations()));
}

void StampScan(benchmark::State& state) {
  const ChunkStamp stamp = ChunkStamp::make("3f2a9c4e-1b7d-4e8a-9c0f-5d6e7f8a9b0c", "llama3:8b");
  const ChunkStamp::Written written = stamp.written();  // once per stream, as the relay does
  const std::uint64_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(stamp.stamp_line(kLine, written));
  per_event(state, before);
}
BENCHMARK(StampScan);

void StampParse(benchmark::State& state) {
  const ChunkStamp stamp = ChunkStamp::make("3f2a9c4e-1b7d-4e8a-9c0f-5d6e7f8a9b0c", "llama3:8b");
  const std::uint64_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(stamp_line_parsed(stamp, kLine));
  per_event(state, before);
}
BENCHMARK(StampParse);

template <bool Scan>
void Accumulate(benchmark::State& state) {
  SseAccum accum;
  accum.keeping.keep = false;  // a streamed answer keeps no text
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    if constexpr (Scan) {
      accum.process_data_line(kEvent);
    } else {
      accum.process_data_line_parsed(kEvent);
    }
    accum.pending_text.clear();  // drained by the publication cadence in the gateway
  }
  per_event(state, before);
}
void AccumScan(benchmark::State& state) { Accumulate<true>(state); }
void AccumParse(benchmark::State& state) { Accumulate<false>(state); }
BENCHMARK(AccumScan);
BENCHMARK(AccumParse);

// Both, as the gateway does for each event of a pass-through stream.
template <bool Scan>
void Both(benchmark::State& state) {
  const ChunkStamp stamp = ChunkStamp::make("3f2a9c4e-1b7d-4e8a-9c0f-5d6e7f8a9b0c", "llama3:8b");
  const ChunkStamp::Written written = stamp.written();
  SseAccum accum;
  accum.keeping.keep = false;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    if constexpr (Scan) {
      benchmark::DoNotOptimize(stamp.stamp_line(kLine, written));
      accum.process_data_line(kEvent);
    } else {
      benchmark::DoNotOptimize(stamp_line_parsed(stamp, kLine));
      accum.process_data_line_parsed(kEvent);
    }
    accum.pending_text.clear();
  }
  per_event(state, before);
}
void EventScan(benchmark::State& state) { Both<true>(state); }
void EventParse(benchmark::State& state) { Both<false>(state); }
BENCHMARK(EventScan);
BENCHMARK(EventParse);

}  // namespace

BENCHMARK_MAIN();
