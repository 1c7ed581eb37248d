#pragma once
// One source per fuzz target serves two builds:
//  - the fuzz build (clang, -fsanitize=fuzzer,address,undefined; LUMIVANE_FUZZ_ENGINE defined)
//    makes each target its own libFuzzer program: the target's body is LLVMFuzzerTestOneInput;
//  - the normal build links every target into one replay program (fuzz/replay.cpp), which runs
//    the checked-in corpus of each through the same body as a ctest test.
//
//   LUMIVANE_FUZZ_TARGET(query) {
//     ... use `input` (std::string_view) ...
//     lumivane::fuzz::check(condition, "what went wrong");
//   }
//
// A body returns normally for every input the code under test handles as it should. A crash,
// a sanitizer report, an exception that leaves the body, or a failed check() is a finding.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::fuzz {

using Entry = void (*)(std::string_view input);

struct Target {
  std::string_view name;
  Entry entry;
};

// The targets linked into the replay program, in registration order.
std::vector<Target>& targets();

struct Registration {
  Registration(std::string_view name, Entry entry) { targets().push_back({name, entry}); }
};

// A property of the code under test that failed for this input: reports `what` and aborts
// (a crash for libFuzzer, which then keeps the input; a failure for the replay program).
[[noreturn]] void violated(std::string_view what);

inline void check(bool condition, std::string_view what) {
  if (!condition) violated(what);
}

// A stream as it would arrive from a peer: the bytes and the pieces they arrive in.
//
// Input layout: byte 0 holds the number of size bytes that follow in its low 4 bits (0..15)
// and four flag bits for the target in its high bits; then the size bytes; the rest is the
// stream. The pieces take the sizes in turn, over and over, until the stream is used up
// (a size byte b < 240 means b + 1 bytes, b >= 240 means (b - 239) KiB); with no size bytes
// the stream is one piece. An empty input is an empty stream.
struct Framed {
  std::string_view stream;
  std::vector<std::string_view> pieces;
  std::uint8_t flags = 0;  // 0..15
};

Framed frame(std::string_view input);

// `text` is one JSON object (parsed with nlohmann, as a client would).
void check_json_object(std::string_view text, std::string_view what);

// `events` is one or more server-sent events "data: {JSON object}\n\n", nothing else.
void check_sse_events(std::string_view events);

// A generation event for the dashboard, when there is one: a JSON object whose `delta` text
// is at most `max_delta` bytes.
void check_generation_event(const std::optional<std::string>& event, std::size_t max_delta);

}  // namespace lumivane::fuzz

#if defined(LUMIVANE_FUZZ_ENGINE)
#define LUMIVANE_FUZZ_TARGET(name)                                                     \
  static void lumivane_fuzz_##name(std::string_view input);                            \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {  \
    lumivane_fuzz_##name(std::string_view(reinterpret_cast<const char*>(data), size)); \
    return 0;                                                                          \
  }                                                                                    \
  static void lumivane_fuzz_##name(std::string_view input)
#else
#define LUMIVANE_FUZZ_TARGET(name)                                                                             \
  static void lumivane_fuzz_##name(std::string_view input);                                                    \
  static const ::lumivane::fuzz::Registration lumivane_fuzz_registration_##name(#name, &lumivane_fuzz_##name); \
  static void lumivane_fuzz_##name(std::string_view input)
#endif
