/*
 * Supplies what the fuzz bodies share: the target list, the cutting of one input into stream
 * pieces, and checks on JSON and event output. The checks report through check(), so a broken
 * property reaches violated(), which aborts here and throws in the replay program. Pieces are
 * views into the input, which must outlive them.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_target.hpp"

namespace lumivane::fuzz {

std::vector<Target>& targets() {
  // A local static is built on first use, so registrations during static initialization work in
  // whatever order the sources run.
  static std::vector<Target> all;
  return all;
}

#if defined(LUMIVANE_FUZZ_ENGINE)
void violated(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}
#endif

Framed frame(std::string_view input) {
  Framed f;
  if (input.empty()) return f;
  const auto head = static_cast<unsigned char>(input[0]);
  f.flags = static_cast<std::uint8_t>(head >> 4);
  // Capped by the bytes present: low bits of 15 in a 3-byte input give 2 sizes and an empty
  // stream.
  const std::size_t count = std::min<std::size_t>(head & 0x0F, input.size() - 1);
  const std::string_view sizes = input.substr(1, count);
  f.stream = input.substr(1 + count);
  if (sizes.empty()) {
    if (!f.stream.empty()) f.pieces.push_back(f.stream);
    return f;
  }
  std::size_t at = 0;
  for (std::size_t k = 0; at < f.stream.size(); k = (k + 1) % sizes.size()) {
    const auto b = static_cast<unsigned char>(sizes[k]);
    // 239 gives 240 bytes, 240 gives 1024; no size is zero, so the loop always advances.
    const std::size_t size = b < 240 ? std::size_t{b} + 1 : std::size_t{b - 239u} * 1024;
    f.pieces.push_back(f.stream.substr(at, size));
    at += f.pieces.back().size();
  }
  return f;
}

void check_json_object(std::string_view text, std::string_view what) {
  // Malformed text yields a discarded value, which is no object, so it fails the check instead of
  // throwing.
  const nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  check(v.is_object(), what);
}

void check_sse_events(std::string_view events) {
  check(!events.empty(), "an empty event text");
  while (!events.empty()) {
    check(events.starts_with("data: "), "an event that does not start with \"data: \"");
    const std::size_t end = events.find("\n\n");
    check(end != std::string_view::npos, "an event without its blank line");
    check_json_object(events.substr(6, end - 6), "an event whose data is not a JSON object");
    events.remove_prefix(end + 2);
  }
}

void check_generation_event(const std::optional<std::string>& event, std::size_t max_delta) {
  if (!event) return;
  const nlohmann::json v = nlohmann::json::parse(*event, nullptr, /*allow_exceptions=*/false);
  check(v.is_object(), "a generation event that is not a JSON object");
  const auto delta = v.find("delta");
  check(delta != v.end() && delta->is_string(), "a generation event without its delta");
  check(delta->get_ref<const std::string&>().size() <= max_delta, "a generation event with a delta over its bound");
}

}  // namespace lumivane::fuzz
