#pragma once
// UTF-8 checks and lenient decoding on byte strings.
//
// Well-formed means RFC 3629: no overlong forms, no encoded surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF. Lenient decoding replaces each *maximal subpart* of an ill-formed sequence by one
// U+FFFD (the Unicode "substitution of maximal subparts", which is also what WHATWG's decoder and
// Rust's from_utf8_lossy do): a lead byte followed by the continuation bytes that could still
// belong to it counts once; a byte that cannot start a character counts on its own.
//   "\xE2\x82" (cut off)      -> one U+FFFD
//   "\xED\xA0\x80" (surrogate) -> three (A0 cannot follow ED, so each byte is its own subpart)
//   "\xC0\xAF" (overlong)      -> two

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumivane::support {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// What starts `s`: a well-formed character (`valid`, size 1..4) or the maximal ill-formed
// subpart there (not `valid`, size 1..3), which lenient decoding turns into one U+FFFD.
// `s` must not be empty.
struct Utf8Unit {
  std::size_t size;
  bool valid;
};
Utf8Unit utf8_next(std::string_view s) noexcept;

// Whether `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;

// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// `bytes` decoded leniently: well-formed characters copied, each maximal ill-formed subpart
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, appended to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes);

// The last at most `max_bytes` bytes of `text`, never starting inside a character: continuation
// bytes at the cut are skipped, so the result may be shorter than `max_bytes`.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace lumivane::support
