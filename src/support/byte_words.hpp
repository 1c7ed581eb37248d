#pragma once
// Looking at eight bytes at once: flags in the high bit of each byte of a 64-bit word (the
// word read little-endian, so the lowest flag is the first byte in memory).
#include <bit>
#include <cstdint>

namespace lumivane::support::byte_words {

static_assert(std::endian::native == std::endian::little, "the lowest flag is the first byte");

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Flags the zero bytes of `w`. A borrow can only flag a byte above one that is flagged itself:
// the flags are non-zero exactly when `w` holds a zero byte, and the lowest one is exact.
constexpr std::uint64_t zero_bytes(std::uint64_t w) noexcept { return (w - kOnes) & ~w & kHighs; }

// Flags the bytes of `w` equal to `c` (as zero_bytes: exact as a whole and at the lowest flag).
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) noexcept { return zero_bytes(w ^ (kOnes * c)); }

// Flags the bytes of `w` below `limit` (at most 0x80; exact as a whole and at the lowest flag).
constexpr std::uint64_t bytes_below(std::uint64_t w, unsigned char limit) noexcept {
  return (w - kOnes * limit) & ~w & kHighs;
}

}  // namespace lumivane::support::byte_words
