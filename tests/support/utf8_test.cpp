#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumivane::support {
namespace {

const std::string R(kReplacementChar);

// Every case goes through utf8_lossy (one U+FFFD per maximal ill-formed subpart) and
// is_valid_utf8 (valid exactly when nothing was replaced).
TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
  const struct {
    std::string in;
    std::string out;
    const char* what;
  } cases[] = {
      {"", "", "empty"},
      {"plain ascii", "plain ascii", "ascii"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "2-4 bytes"},
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "boundaries U+80..U+10FFFF"},
      {"\xED\x9F\xBF\xEE\x80\x80", "\xED\x9F\xBF\xEE\x80\x80", "U+D7FF and U+E000 around the surrogates"},
      // Encoded surrogates: A0..BF cannot follow ED, so every byte is its own subpart.
      {"\xED\xA0\x80", R + R + R, "surrogate U+D800"},
      {"a\xED\xBF\xBFz", "a" + R + R + R + "z", "surrogate U+DFFF"},
      // Overlong forms: C0/C1 never start a character; E0 needs A0..BF, F0 needs 90..BF.
      {"\xC0\x80", R + R, "overlong NUL"},
      {"\xC0\xAF", R + R, "overlong '/'"},
      {"\xC1\xBF", R + R, "overlong C1"},
      {"\xE0\x80\x80", R + R + R, "overlong 3-byte NUL"},
      {"\xE0\x80\xAF", R + R + R, "overlong 3-byte '/'"},
      {"\xF0\x80\x80\xAF", R + R + R + R, "overlong 4-byte"},
      // Above U+10FFFF.
      {"\xF4\x90\x80\x80", R + R + R + R, "U+110000"},
      {"\xF5\x80\x80\x80", R + R + R + R, "F5 lead"},
      {"\xFF\xFE", R + R, "FF FE"},
      // Cut-off sequences: the lead and its fitting continuation bytes count once.
      {"\xC3", R, "2-byte, end"},
      {"\xE2\x82", R, "3-byte, end"},
      {"\xF0\x9F\x98", R, "4-byte, end"},
      {"\xE2\x82x", R + "x", "3-byte, ASCII follows"},
      {"\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9", "4-byte, a character follows"},
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC", "cut-off then whole"},
      // Lone continuation bytes.
      {"\x80", R, "lone 80"},
      {"a\x80\xBF"
       "b",
       "a" + R + R + "b", "two lone continuations"},
      {"\xC3\xA9\xA9", "\xC3\xA9" + R, "one continuation too many"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.what;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.what;
  }
  std::string out = "kept:";
  append_utf8_lossy(out, "\xE2\x82x");
  EXPECT_EQ(out, "kept:" + R + "x");
}

// ASCII is checked in blocks of 32 and 8 bytes: a sequence, well-formed or not, reads the same
// at every position in a run of ASCII, whichever side of a block's boundary it falls on.
TEST(Utf8Valid, ASequenceReadsTheSameAtEveryOffset) {
  const struct {
    std::string_view seq;
    bool valid;
  } cases[] = {{"\xC3\xA9", true},         {"\xF0\x9F\x98\x80", true}, {"\xE2\x82\xAC", true}, {"\xFF", false},
               {"\xED\xA0\x80", false},    {"\xC3", false},             {"\x80", false},         {"\xF0\x9F\x98", false},
               {"\xE2\x82x", false},       {"\xC0\xAF", false}};
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 70; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 31, 32, 33}) {
        const std::string s = std::string(before, 'a') + std::string(c.seq) + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(s), c.valid) << before << " before, " << after << " after";
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
}

TEST(Utf8Next, SizesOfCharactersAndSubparts) {
  const struct {
    std::string_view in;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"a\xFF", 1, true},
      {"\xC3\xA9", 2, true},
      {"\xE2\x82\xAC", 3, true},
      {"\xF0\x9F\x98\x80", 4, true},
      {"\xFF", 1, false},
      {"\xE2\x82", 2, false},
      {"\xF0\x9F\x98x", 3, false},
      {"\xED\xA0", 1, false},  // the subpart never reaches past the lead when the second byte cannot follow it
  };
  for (const auto& c : cases) {
    const Utf8Unit u = utf8_next(c.in);
    EXPECT_EQ(u.size, c.size) << c.in;
    EXPECT_EQ(u.valid, c.valid) << c.in;
  }
}

TEST(Utf8Tail, NeverStartsInsideACharacter) {
  const std::string text = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a b é € 😀 (2+2+3+4 = 11 bytes)
  const struct {
    std::size_t max;
    std::string_view tail;
  } cases[] = {
      {100, text},
      {11, text},
      {10, "b\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {9, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {8, "\xE2\x82\xAC\xF0\x9F\x98\x80"},  // cut inside é: its second byte is skipped
      {7, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {6, "\xF0\x9F\x98\x80"},
      {5, "\xF0\x9F\x98\x80"},
      {4, "\xF0\x9F\x98\x80"},
      {3, ""},
      {0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_tail(text, c.max), c.tail) << c.max;
}

}  // namespace
}  // namespace lumivane::support
