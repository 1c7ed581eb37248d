#include "json/access.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/source.hpp"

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
}

}  // namespace
}  // namespace lumivane::json
