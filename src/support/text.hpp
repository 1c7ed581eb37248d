#pragma once
// Text helpers for UTF-8 strings.

#include <string>
#include <string_view>

namespace lumivane::support {

// True for the code points with the Unicode White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_whitespace(char32_t c) noexcept;

// `s` without leading and trailing Unicode white space. Bytes that are not valid UTF-8
// are never trimmed (a lone 0xA0 byte stays; only the encoded U+00A0, C2 A0, goes).
std::string trim_unicode_whitespace(std::string_view s);

// Same length and equal when ASCII letters are compared without regard to case; every
// other byte must match exactly.
bool ascii_eq_ignore_case(std::string_view a, std::string_view b) noexcept;

// Full Unicode case mapping, independent of any locale (one character may become several:
// "İ" lower-cases to "i̇", "ß" upper-cases to "SS"). Bytes that are not valid UTF-8 are
// copied through unchanged.
std::string to_lower_unicode(std::string_view s);
std::string to_upper_unicode(std::string_view s);

}  // namespace lumivane::support

namespace lumivane::support {
// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;
}  // namespace lumivane::support
