#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/utf8.hpp"

namespace lumivane::json {
namespace {

// The string written after text already there (which must stay as it was).
std::string escaped(std::string_view s) {
  std::string out = "[1,";
  append_escaped(out, s);
  EXPECT_EQ(out.substr(0, 3), "[1,");
  return out.substr(3);
}

// Bytes that are not well-formed UTF-8 become U+FFFD exactly as support::utf8_lossy replaces
// them, wherever they sit between escapes; the output always reads back as JSON.
TEST(JsonWriter, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string r(support::kReplacementChar);
  const struct {
    std::string in;
    std::string out;  // between the quotes
    const char* what;
  } cases[] = {
      {"\xFF", r, "FF"},
      {"\xED\xA0\x80", r + r + r, "encoded surrogate U+D800"},
      {"\xC0\xAF", r + r, "overlong 2-byte '/'"},
      {"\xE0\x80\xAF", r + r + r, "overlong 3-byte '/'"},
      {"\xF4\x90\x80\x80", r + r + r + r, "above U+10FFFF"},
      {"\xE2\x82", r, "cut-off 3-byte sequence"},
      {"\xF0\x9F\x98\"", r + "\\\"", "cut-off 4-byte sequence before a quote"},
      {"a\n\x80\t\xC3\xA9", "a\\n" + r + "\\t\xC3\xA9", "between escapes"},
      {"\xF4\x8F\xBF\xBF\xED\x9F\xBF", "\xF4\x8F\xBF\xBF\xED\x9F\xBF", "U+10FFFF and U+D7FF are kept"},
  };
  for (const auto& c : cases) {
    const std::string written = escaped(c.in);
    EXPECT_EQ(written, "\"" + c.out + "\"") << c.what;
    EXPECT_EQ(nlohmann::json::parse(written).get<std::string>(), support::utf8_lossy(c.in)) << c.what;
  }
}

// Plain bytes are copied in runs, eight at a time: every byte that needs care is met wherever it
// falls in and around such a run, and the bytes around it are kept.
TEST(JsonWriter, EveryByteIsEscapedAlikeWhereverItFalls) {
  const std::string r(support::kReplacementChar);
  const struct {
    std::string in;
    std::string out;
  } probes[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\n", "\\n"},
      {"\t", "\\t"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {" ", " "},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", r},
      {"\xE2\x82", r},
      {"\xC0\xAF", r + r},
  };
  for (const auto& probe : probes) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}}) {
        const std::string in = std::string(before, 'a') + probe.in + std::string(after, 'z');
        const std::string written = escaped(in);
        EXPECT_EQ(written, "\"" + std::string(before, 'a') + probe.out + std::string(after, 'z') + "\"")
            << "before " << before << ", after " << after;
        EXPECT_EQ(nlohmann::json::parse(written).get<std::string>(), support::utf8_lossy(in));
      }
    }
  }
  EXPECT_EQ(escaped(""), "\"\"");
  EXPECT_EQ(escaped(std::string(64, 'q')), "\"" + std::string(64, 'q') + "\"");
}

}  // namespace
}  // namespace lumivane::json
