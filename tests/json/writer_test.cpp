#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/utf8.hpp"

namespace lumivane::json {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  append_escaped(out, s);
  return out;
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

}  // namespace
}  // namespace lumivane::json
