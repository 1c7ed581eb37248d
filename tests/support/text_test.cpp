#include "support/text.hpp"

#include <gtest/gtest.h>

namespace lumivane::support {
namespace {

TEST(TrimUnicodeWhitespace, Table) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t\n\v\f\r http://x \r\n", "http://x"},
      {"\xC2\xA0http://x\xC2\xA0", "http://x"},                     // NO-BREAK SPACE
      {"\xE3\x80\x80token\xE3\x80\x80", "token"},                   // IDEOGRAPHIC SPACE
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A a", "a"},      // NEL, OGHAM, EN QUAD, HAIR SPACE
      {"a \xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "a"},  // LS, PS, NNBSP, MMSP
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},                             // inner space stays
      {"\xE2\x80\x8B"
       "a",
       "\xE2\x80\x8B"
       "a"},  // ZERO WIDTH SPACE is not White_Space
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},  // nor is the BOM
      {"\xA0"
       "a\xA0",
       "\xA0"
       "a\xA0"},                     // lone Latin-1 NBSP byte: not UTF-8
      {" \xFF ", "\xFF"},            // invalid byte kept, spaces go
      {"\xE2\x80 x", "\xE2\x80 x"},  // truncated sequence is not a space
      {" \xC3", "\xC3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << '"' << c.in << '"';
    // The view form trims the same and points into the input.
    const std::string_view v = trim_unicode(c.in);
    EXPECT_EQ(v, c.out) << '"' << c.in << '"';
    EXPECT_TRUE(v.empty() || (v.data() >= c.in.data() && v.data() + v.size() <= c.in.data() + c.in.size()));
  }
}

TEST(IsUnicodeWhitespace, Boundaries) {
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x2027, 0x2030, 0xFEFF})
    EXPECT_FALSE(is_unicode_whitespace(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(AsciiEqIgnoreCase, Table) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"LLAMA3:LATEST", "llama3:latest", true},
      {"", "", true},
      {"Content-Type", "content-TYPE", true},
      {"Çağ", "Çağ", true},
      {"Çağ", "çağ", false},  // non-ASCII letters compare exactly
      {"llama3", "llama3:latest", false},
      {"a-b", "a_b", false},
      {"@", "`", false},  // 0x40/0x60 differ by the case bit but are not letters
      {"[", "{", false},
      {"Z", "z", true},
      {"\xC3\x89", "\xC3\xA9", false},  // É / é: bytes differ by 0x20 above ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_eq_ignore_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  static_assert(iequals_ascii("Host", "HOST"));
}

TEST(ToLowerAscii, OnlyAsciiLettersChange) {
  EXPECT_EQ(to_lower_ascii("Qwen2.5-Coder:7B @[`{"), "qwen2.5-coder:7b @[`{");
  EXPECT_EQ(to_lower_ascii("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // É stays, T goes
  EXPECT_EQ(to_lower_ascii(""), "");
  static_assert(to_lower_ascii('A') == 'a' && to_lower_ascii('Z') == 'z' && to_lower_ascii('@') == '@' &&
                to_lower_ascii('[') == '[');
}

TEST(AsciiTrims, Table) {
  // The two ASCII sets: HTTP's optional white space (space, tab) and C's six white-space bytes.
  const struct {
    std::string_view in, ows, space;
  } cases[] = {
      {"", "", ""},
      {" \t", "", ""},
      {" \tv a l\t ", "v a l", "v a l"},
      {"\r\n value \r\n", "\r\n value \r\n", "value"},
      {"\v\fx\f\v", "\v\fx\f\v", "x"},
      {"\x85x\xA0", "\x85x\xA0", "\x85x\xA0"},  // no byte above ASCII is trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_ows(c.in), c.ows) << c.in;
    EXPECT_EQ(trim_ascii_space(c.in), c.space) << c.in;
  }
}

TEST(TrimTrailing, RemovesEveryTrailingCopy) {
  EXPECT_EQ(trim_trailing("http://h:1//", '/'), "http://h:1");
  EXPECT_EQ(trim_trailing("http://h:1/v1", '/'), "http://h:1/v1");
  EXPECT_EQ(trim_trailing("/", '/'), "");
  EXPECT_EQ(trim_trailing("", '/'), "");
  EXPECT_EQ(trim_trailing("/a/", '/'), "/a");  // only the end
}

TEST(UnicodeCase, LowerTable) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"LLAMA3:LATEST", "llama3:latest"},
      {"Qwen2.5-Coder:7B", "qwen2.5-coder:7b"},
      {"ÇAĞ", "çağ"},                        // Turkish letters
      {"İ", "i\xCC\x87"},                    // dotted capital I: root mapping gives i + COMBINING DOT
      {"I", "i"},                            // no Turkish locale rules
      {"STRAẞE", "straße"},                  // capital sharp s
      {"Straße", "straße"},                  // ß stays
      {"ΟΔΟΣ ΣΑ", "οδο\xCF\x82 \xCF\x83α"},  // final and non-final sigma
      {"Α\xFF"
       "Β",
       "α\xFF"
       "β"},                               // invalid byte copied through, text around it mapped
      {"AB\xC3", "ab\xC3"},                // truncated sequence at the end
      {"\xED\xA0\x80X", "\xED\xA0\x80x"},  // encoded surrogate is not valid UTF-8
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.in), c.out) << c.in;
}

TEST(UnicodeCase, UpperUsesFullMapping) {
  EXPECT_EQ(to_upper_unicode("straße"), "STRASSE");
  EXPECT_EQ(to_upper_unicode("çağ q4_k_m"), "ÇAĞ Q4_K_M");
}

}  // namespace
}  // namespace lumivane::support
