/*
 * Checks, builds and repairs UTF-8 byte strings. utf8_next judges the bytes at the front of a
 * view; is_valid_utf8 stops at its first bad answer, while append_utf8_lossy steps over each bad
 * piece by the size it returned. No state is kept between calls.
 */
#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace lumivane::support {

Utf8Unit utf8_next(std::string_view s) noexcept {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {1, true};
  std::size_t len;
  // Range of the second byte; the third and fourth are always 80..BF. The narrowed ranges rule
  // out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5..FF: never starts a character
  }
  // A failure reports the k bytes accepted so far and leaves the offending byte to the next call:
  // F0 9F 41 gives {2, false}, and 41 is then read as "A".
  for (std::size_t k = 1; k < len; ++k) {
    if (k >= s.size()) return {k, false};  // cut off
    const auto b = static_cast<unsigned char>(s[k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {k, false};
  }
  return {len, true};
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII, most of what passes here, 32 bytes at a time, then eight.
    while (i + 32 <= s.size()) {
      std::uint64_t w[4];
      std::memcpy(w, s.data() + i, sizeof w);
      // The top bit of a byte is set exactly when it is not ASCII, so one mask tests the block
      // whatever the byte order; memcpy allows an unaligned start.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Unit u = utf8_next(s.substr(i));
    if (!u.valid) return false;
    i += u.size;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Example: U+20AC gives E0|2, 80|02 and 80|2C, that is E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t run = 0;  // start of the well-formed bytes not yet copied
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Unit u = utf8_next(bytes.substr(i));
    if (!u.valid) {
      // Flushes the good bytes before the bad piece in one append; run then starts after that
      // piece.
      out.append(bytes.data() + run, i - run);
      out += kReplacementChar;
      run = i + u.size;
    }
    i += u.size;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // Moves forward only, so the limit holds. With "a" followed by E2 82 AC and max_bytes 2, start
  // goes from 2 to 4 and the result is empty.
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace lumivane::support
