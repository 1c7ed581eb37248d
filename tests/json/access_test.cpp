#include "json/access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/rewritable.hpp"
#include "json/source.hpp"
#include "json/writer.hpp"

namespace lumivane::json {
namespace {

using nlohmann::json;

TEST(JsonAccess, MembersChainWithoutThrowing) {
  const json doc = json::parse(R"({"error":{"message":"model not found","code":""},"models":[{"id":1},{"id":2}],
                                  "list":"not an array","n":null})");
  EXPECT_EQ(*string_of(member(member(doc, "error"), "message")), "model not found");
  EXPECT_EQ(*string_member(doc["error"], "message"), "model not found");
  // Any missing link, or a value of another type on the way, gives null.
  EXPECT_EQ(member(member(doc, "nope"), "message"), nullptr);
  EXPECT_EQ(member(member(doc, "models"), "id"), nullptr);  // an array has no members
  EXPECT_EQ(member(json("text"), "x"), nullptr);
  EXPECT_EQ(member(static_cast<const json*>(nullptr), "x"), nullptr);
  EXPECT_EQ(string_of(member(doc, "n")), nullptr);
  EXPECT_EQ(string_member(doc, "models"), nullptr);
  // An empty text is a text, but not a non-empty one.
  ASSERT_NE(string_of(member(member(doc, "error"), "code")), nullptr);
  EXPECT_EQ(non_empty_string(member(member(doc, "error"), "code")), nullptr);
  EXPECT_EQ(*non_empty_string(member(member(doc, "error"), "message")), "model not found");
  // Members are found in place: the pointer is into the document.
  EXPECT_EQ(member(doc, "error"), &doc.at("error"));
  // Containers.
  EXPECT_EQ(object_of(member(doc, "error")), &doc.at("error"));
  EXPECT_EQ(object_of(member(doc, "models")), nullptr);
  EXPECT_EQ(array_of(member(doc, "models")), &doc.at("models"));
  EXPECT_EQ(array_of(member(doc, "list")), nullptr);
  int ids = 0;
  for (const json& row : elements_of(member(doc, "models"))) ids += static_cast<int>(*unsigned_of(member(row, "id")));
  EXPECT_EQ(ids, 3);
  EXPECT_TRUE(elements_of(member(doc, "list")).empty());
  EXPECT_TRUE(elements_of(nullptr).empty());
}

TEST(JsonAccess, ScalarsByType) {
  const json doc = json::parse(R"({"u":12,"neg":-1,"f":12.0,"big":18446744073709551615,"t":true,"s":"12","z":0})");
  const struct {
    const char* key;
    std::optional<std::uint64_t> u;
    std::optional<double> n;
    std::optional<bool> b;
  } cases[] = {
      {"u", 12u, 12.0, std::nullopt},
      {"z", 0u, 0.0, std::nullopt},
      {"neg", std::nullopt, -1.0, std::nullopt},
      {"f", std::nullopt, 12.0, std::nullopt},  // a float is not an unsigned integer, even when whole
      {"big", 18446744073709551615u, 18446744073709551615.0, std::nullopt},
      {"t", std::nullopt, std::nullopt, true},  // a boolean is not a number
      {"s", std::nullopt, std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unsigned_of(member(doc, c.key)), c.u) << c.key;
    EXPECT_EQ(number_of(member(doc, c.key)), c.n) << c.key;
    EXPECT_EQ(bool_of(member(doc, c.key)), c.b) << c.key;
  }
  // A value built in code holds a signed integer: a non-negative one still counts.
  const json built = {{"n", 5}, {"m", -5}};
  EXPECT_EQ(unsigned_of(member(built, "n")), 5u);
  EXPECT_EQ(unsigned_of(member(built, "m")), std::nullopt);
}

TEST(JsonAccess, PayloadsAreParsedWithinTheNestingBound) {
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int k = 0; k < depth; ++k) s += open;
    for (int k = 0; k < depth; ++k) s += close;
    return s;
  };
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"a":[1,{"b":null}]})", true},
      {nested(max_depth, "[", "]"), true},
      {nested(max_depth + 1, "[", "]"), false},
      // Objects and arrays count alike.
      {"{\"a\":" + nested(max_depth - 1, "[", "]") + "}", true},
      {"{\"a\":" + nested(max_depth, "[", "]") + "}", false},
      // Brackets inside strings, escaped quotes included, do not count.
      {"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", true},
      {"not json", false},
      {"{\"a\":1} {", false},
      {"", false},
  };
  for (const auto& [text, parsed] : cases) EXPECT_EQ(!parse_payload(text).is_discarded(), parsed) << text.substr(0, 40);
  EXPECT_EQ(parse_payload(R"({"a":[1,2]})"), json::parse(R"({"a":[1,2]})"));
  // A line nested far deeper than any stack allows is refused before it is parsed.
  EXPECT_TRUE(parse_payload(nested(1'000'000, "[", "]")).is_discarded());
  // Closing brackets first do not buy depth for the ones that follow.
  EXPECT_TRUE(parse_payload(std::string(1'000, ']') + nested(1'000, "[", "]")).is_discarded());
  EXPECT_TRUE(parse_payload(std::string(100'000, '[')).is_discarded());
  // The ordered form keeps the members' order, within the same bound.
  EXPECT_EQ(parse_ordered_payload(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");
  EXPECT_TRUE(parse_ordered_payload(nested(max_depth + 1, "{\"k\":", "}")).is_discarded());
}

TEST(JsonAccess, NumbersKeepTheirTextWhenTheWriterWouldChangeIt) {
  // input, written back; `is_number` whether the value stays a plain number.
  const struct {
    std::string text;
    std::string written;
    bool is_number;
  } cases[] = {
      {"12345678901234567890123", "12345678901234567890123", false},
      {"-0", "-0", false},
      {"1e2", "1e2", false},
      {"1E2", "1E2", false},
      {"0.50", "0.50", false},
      {"-1.0e-7", "-1.0e-7", false},
      // What the writer gives back unchanged stays a number.
      {"0.7", "0.7", true},
      {"-0.0", "-0.0", true},
      {"1e16", "1e16", true},
      {"0", "0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"-9223372036854775808", "-9223372036854775808", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json v = parse_payload("[" + c.text + "]", Numbers::Text);
    ASSERT_TRUE(v.is_array());
    EXPECT_EQ(dump(v), "[" + c.written + "]");
    EXPECT_EQ(v[0].is_number(), c.is_number);
    // Read as a number either way.
    const json plain = parse_payload(c.text);
    EXPECT_EQ(number_of(&v[0]), number_of(&plain));
    // The typed reader keeps the same texts for a body read to be written again.
    EXPECT_EQ(dump(read_text<Rewritable>("{\"n\":" + c.text + "}").value), "{\"n\":" + c.written + "}");
  }
  // Without Numbers::Text every number is a value.
  EXPECT_EQ(dump(parse_payload("[12345678901234567890123,-0,1e2]")), "[1.2345678901234568e22,0,100.0]");
  EXPECT_EQ(dump(read_text<json>("[-0,1e2]")), "[-0.0,100.0]");
  // Only the number marker is written as text; another binary value is no JSON.
  EXPECT_EQ(dump(json::binary(std::vector<std::uint8_t>{0x31, 0x32}, number_text_subtype + 1)), "null");
  const json text = parse_payload(R"("-0")", Numbers::Text);
  EXPECT_EQ(number_text_of(&text), std::nullopt);
}

}  // namespace
}  // namespace lumivane::json
