#pragma once
// The run of bytes a JSON string holds as they are: no quote, no backslash, no control
// character, no byte of a multi-byte sequence. Shared by the event scan and the writer.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lumivane::json::detail {

// Where the first byte at or after `i` lies that a string's scan must look at (a quote, a
// backslash, a control character, a byte of a multi-byte sequence), eight bytes at a time; at
// most the last seven bytes are left to the caller's byte by byte loop.
inline std::size_t skip_plain(std::string_view text, std::size_t i) noexcept {
  static_assert(std::endian::native == std::endian::little, "the lowest flag is the first byte");
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (i + 8 <= text.size()) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    // A byte's high bit is set where it is zero (quote, slash) or below 0x20 (control); a borrow
    // can only flag bytes above one that is flagged itself, so the lowest flag is exact.
    const std::uint64_t special =
        ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w) | w;
    const std::uint64_t flags = special & kHigh;
    if (flags != 0) return i + static_cast<std::size_t>(std::countr_zero(flags) / 8);
    i += 8;
  }
  return i;
}

}  // namespace lumivane::json::detail
