#pragma once
// The run of bytes a JSON string holds as they are: no quote, no backslash, no control
// character, no byte of a multi-byte sequence. Shared by the event scan and the writer.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/byte_words.hpp"

namespace lumivane::json::detail {

// Where the first byte at or after `i` lies that a string's scan must look at (a quote, a
// backslash, a control character, a byte of a multi-byte sequence), eight bytes at a time; at
// most the last seven bytes are left to the caller's byte by byte loop.
inline std::size_t skip_plain(std::string_view text, std::size_t i) noexcept {
  namespace bw = support::byte_words;
  while (i + 8 <= text.size()) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // A quote, a backslash, a control character (below 0x20) or a byte with its high bit set.
    const std::uint64_t flags = bw::bytes_equal(w, '"') | bw::bytes_equal(w, '\\') | bw::bytes_below(w, 0x20) |
                                (w & bw::kHighs);
    if (flags != 0) return i + static_cast<std::size_t>(std::countr_zero(flags) / 8);
    i += 8;
  }
  return i;
}

}  // namespace lumivane::json::detail
