/*
 * Reads JSON text into three local record types and compares each result, or the exact text of the
 * first error, with what is expected. Outer holds a list of Inner, so error paths such as
 * items[0].port can be checked, while Tagged has its own Codec that takes some unknown keys for
 * itself. That Codec must be specialized before the first read of Tagged, so the unnamed namespace
 * is closed for it and then reopened. The later tests cover arguments that are already parsed,
 * number formatting and the writer's layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "json/number_format.hpp"
#include "json/reader.hpp"

namespace lumivane::json {
namespace {

struct Inner {
  bool flag = false;
  std::uint16_t port = 0;
  // Both fields are given without a Presence, which makes them required: an item holding only port
  // fails with a missing flag.
  static const Record& json_record() {
    static const Record r = record<Inner>("Inner", {field<&Inner::flag>("flag"), field<&Inner::port>("port")});
    return r;
  }
};

struct Outer {
  std::string name;
  std::optional<std::string> note;
  std::vector<Inner> items;
  // The default is not zero, so a test can tell an absent delta, which leaves 7 in place, from one
  // that was reset.
  std::int64_t delta = 7;
  static const Record& json_record() {
    // The order here is also the order of the array form: name, note, items, delta. Moving a field
    // changes what each position means.
    static const Record r = record<Outer>("Outer", {
                                                       field<&Outer::name>("name"),
                                                       field<&Outer::note>("note", Presence::Optional),
                                                       field<&Outer::items>("items", Presence::Defaulted),
                                                       field<&Outer::delta>("delta", Presence::Defaulted),
                                                   });
    return r;
  }
};

// Returns a marker text when the read succeeds, so a case that should have failed shows up as a
// plain mismatch.
std::string text_error(std::string_view text) {
  try {
    read_text<Outer>(text);
  } catch (const ReadError& e) {
    return e.detail();
  }
  return "no error";
}

// The column is that of the last byte read when the problem is found. A repeated name is reported
// at column 18, the closing quote of the second key, before its value is read; port 70000 is
// reported at its last digit, column 46. A newline starts the next line at column 0.
TEST(JsonTextReader, ReportsFirstProblemWithPathAndPosition) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"name\":\"a\",\"name\":\"b\"}", "duplicate field `name` at line 1 column 18"},
      {"{\"name\":\"a\",\"items\":[{\"flag\":true,\"port\":70000}]}",
       "items[0].port: invalid value: integer `70000`, expected u16 at line 1 column 46"},
      {"{\"name\":\"a\",\"items\":[{\"flag\":true,\"port\":-1}]}",
       "items[0].port: invalid value: integer `-1`, expected u16 at line 1 column 43"},
      {"{\"name\":\"a\",\"items\":[{\"flag\":true,\"port\":80.5}]}",
       "items[0].port: invalid type: floating point `80.5`, expected u16 at line 1 column 45"},
      {"{\"name\":\"a\",\"items\":[{\"flag\":1,\"port\":1}]}",
       "items[0].flag: invalid type: integer `1`, expected a boolean at line 1 column 30"},
      {"{\"name\":\"a\",\"items\":[{\"port\":1}]}", "items[0]: missing field `flag` at line 1 column 31"},
      {"{\"name\":[1]}", "name: invalid type: sequence, expected a string at line 1 column 8"},
      {"{\"name\":\"a\"} x", "trailing characters at line 1 column 14"},
      {"{\"name\":\"a\",}", "trailing comma at line 1 column 13"},
      {"{\"name\":\"a\"", "EOF while parsing an object at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n  {\"name\": tru }", "name: expected ident at line 2 column 15"},
      {"{\"name\":\"a\nb\"}",
       "name: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"[\"a\",null,[],3,4]", "trailing characters at line 1 column 16"},
      {"[]", "invalid length 0, expected struct Outer with 4 elements at line 1 column 2"},
      {"[\"a\"]", "invalid length 1, expected struct Outer with 4 elements at line 1 column 5"},
      {"7", "invalid type: integer `7`, expected struct Outer at line 1 column 1"},
      {"\"x\\\"y\"", "invalid type: string \"x\\\"y\", expected struct Outer at line 1 column 6"},
      {"{\"name\":\"a\",\"delta\":1e400}", "delta: number out of range at line 1 column 25"},
      {"{\"name\":\"a\",\"delta\":01}", "delta: invalid number at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error(c.input), c.expected) << c.input;
}

TEST(JsonTextReader, AcceptsBothFormsAndSkipsUnknownKeys) {
  // Each record may use either form on its own: here Outer is an object and its one item is the
  // array [true,8], giving flag true and port 8.
  Outer o = read_text<Outer>(R"({"extra":{"deep":[1,{"x":null}]},"name":"n","items":[[true,8]]})");
  EXPECT_EQ(o.name, "n");
  EXPECT_FALSE(o.note.has_value());
  ASSERT_EQ(o.items.size(), 1u);
  EXPECT_TRUE(o.items[0].flag);
  EXPECT_EQ(o.items[0].port, 8);
  EXPECT_EQ(o.delta, 7);

  Outer a = read_text<Outer>(R"(["n","note"])");
  EXPECT_EQ(a.note, "note");
  EXPECT_EQ(a.delta, 7);
  // An optional element may be null in the array form but not left out.
  EXPECT_EQ(text_error(R"(["n"])"), "invalid length 1, expected struct Outer with 4 elements at line 1 column 5");
}

// A record whose reader gives the unknown key "tag" to a hook (each occurrence, any value, kept
// as its compact JSON) and leaves every other unknown key to be skipped.
struct Tagged {
  std::string name;
  std::vector<std::string> tags;
  static const Record& json_record() {
    static const Record r = record<Tagged>("Tagged", {field<&Tagged::name>("name")});
    return r;
  }
};

}  // namespace

template <>
struct Codec<Tagged> {
  static void read(Source& s, Tagged& v) {
    // The hook is asked only about keys the record does not know. Returning true promises that it
    // has consumed the value; returning false leaves the value for the record reader to skip.
    read_record(s, Tagged::json_record(), &v, [&v](Source& src, std::string_view key) {
      if (key != "tag") return false;
      // Reading the value through the same source moves past it and keeps positions right for
      // later errors.
      v.tags.push_back(src.read_any().dump());
      return true;
    });
  }
  // The record lists only name, so the tags are not written back.
  static void write(Writer& w, const Tagged& v) { write_record(w, Tagged::json_record(), &v); }
};

namespace {

// A repeated tag is collected, not refused as a duplicate, but name keeps its duplicate and
// missing checks. The tag inside x never reaches the hook, because x is skipped whole.
TEST(JsonTextReader, UnknownKeyHookTakesWhatItNamesAndTheRecordRulesStay) {
  struct Case {
    const char* input;
    const char* expected;  // "name [tags]" or the error
  } cases[] = {
      {R"({"tag":1,"name":"a","x":{"tag":2},"tag":"t"})", R"(a [1,"t"])"},
      {R"({"tag":[1,{"k":null}],"name":"b"})", R"(b [[1,{"k":null}]])"},
      {R"({"name":"c","other":[1]})", "c []"},
      {R"(["d"])", "d []"},  // the array form has no keys
      {R"({"tag":1})", "missing field `name` at line 1 column 9"},
      {R"({"name":"a","tag":1,"name":"b"})", "duplicate field `name` at line 1 column 26"},
      {R"({"name":"a","tag":tru})", "tag: expected ident at line 1 column 22"},
      {R"({"name":"a","tag":[1,})", "tag: expected value at line 1 column 22"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      const Tagged t = read_text<Tagged>(c.input);
      got = t.name + " [";
      for (std::size_t k = 0; k < t.tags.size(); ++k) got += (k ? "," : "") + t.tags[k];
      got += "]";
    } catch (const ReadError& e) {
      got = e.detail();
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

// Skipped values count towards the limit too. The outer object is one level, so 127 arrays make
// 128 and pass; the 128th array is refused at its own opening bracket, 16 + 128 = column 144.
TEST(JsonTextReader, RecursionLimit) {
  std::string deep = "{\"name\":\"a\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_NO_THROW(read_text<Outer>(deep));
  std::string deeper = "{\"name\":\"a\",\"x\":" + std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_EQ(text_error(deeper), "x: recursion limit exceeded at line 1 column 144");
}

TEST(JsonTextReader, DecodesEscapesAndRejectsBadUnicode) {
  Outer o = read_text<Outer>(R"({"name":"a\u00e9\ud83d\ude00\n\/"})");
  EXPECT_EQ(o.name, "a\xC3\xA9\xF0\x9F\x98\x80\n/");
  EXPECT_EQ(text_error(R"({"name":"\ude00"})"), "name: lone leading surrogate in hex escape at line 1 column 15");
  // The bad byte is at column 10, but the error is given at the closing quote, column 11.
  EXPECT_EQ(text_error("{\"name\":\"\xFF\"}"), "name: invalid unicode code point at line 1 column 11");
  EXPECT_EQ(text_error(R"({"name":"\q"})"), "name: invalid escape at line 1 column 11");
}

TEST(JsonArgumentReader, LastRepeatedKeyWinsAndNoPositions) {
  std::string err;
  // The parser has already dropped the first name, so the reader cannot see a duplicate here,
  // unlike when it reads text.
  auto args = nlohmann::json::parse(R"({"o":{"name":"a","name":"b"}})");
  auto o = read_argument<Outer>(args, "o", "cmd", err);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->name, "b");

  EXPECT_FALSE(read_argument<Outer>(nlohmann::json::object(), "o", "cmd", err));
  EXPECT_EQ(err, "invalid args `o` for command `cmd`: command cmd missing required key o");

  // The same range error as in the text reader, but without the items[0].port path or a position.
  // Failures come back as an empty result with the message in err.
  EXPECT_FALSE(
      read_argument<Outer>(nlohmann::json::parse(R"({"o":{"name":"a","items":[[true,70000]]}})"), "o", "cmd", err));
  EXPECT_EQ(err, "invalid args `o` for command `cmd`: invalid value: integer `70000`, expected u16");

  // Five elements for four fields is a length error here; the text reader calls the fifth one
  // trailing characters.
  EXPECT_FALSE(read_argument<Outer>(nlohmann::json::parse(R"({"o":["a",null,[],1,2]})"), "o", "cmd", err));
  EXPECT_EQ(err, "invalid args `o` for command `cmd`: invalid length 5, expected fewer elements in array");
}

TEST(JsonNumbers, ShortestForms) {
  auto f32 = [](float v) {
    std::string s;
    append_f32(s, v);
    return s;
  };
  auto f64 = [](double v) {
    std::string s;
    append_f64(s, v);
    return s;
  };
  EXPECT_EQ(f32(0.7f), "0.7");
  // Widening 0.7f to double keeps the float's rounding error, so more digits are needed to
  // identify the value than in the f32 form.
  EXPECT_EQ(f64(static_cast<double>(0.7f)), "0.699999988079071");
  EXPECT_EQ(f64(static_cast<double>(0.9f)), "0.8999999761581421");
  EXPECT_EQ(f64(static_cast<double>(1.1f)), "1.100000023841858");
  EXPECT_EQ(f64(1600.0), "1600.0");
  EXPECT_EQ(f32(1.0f), "1.0");
  // JSON has no NaN or infinity, so both become null.
  EXPECT_EQ(f64(std::nan("")), "null");
  EXPECT_EQ(f32(INFINITY), "null");
  EXPECT_EQ(f64(1e16), "1e16");
  EXPECT_EQ(f64(1.5e-7), "1.5e-7");
  EXPECT_EQ(f64(0.001234), "0.001234");
  EXPECT_EQ(f64(-0.0), "-0.0");
  EXPECT_EQ(f64(123456.789), "123456.789");
  // Unlike append_f64, which switches to an exponent at 1e16, this form writes out all the digits.
  EXPECT_EQ(display_float(1e20), "100000000000000000000.0");
  EXPECT_EQ(display_float(8787.5), "8787.5");
  EXPECT_EQ(display_float(1e-7), "0.0000001");
}

TEST(JsonWriter, EscapesAndPrettyLayout) {
  Writer w(true);
  w.begin_object();
  w.key("a");
  w.string("q\"\\\n\x01\xC3\xA9\xFF");
  w.key("e");
  w.begin_array();
  // Closing with nothing inside gives [] on the same line, with no line break or indent.
  w.end_array();
  w.key("o");
  w.begin_object();
  w.end_object();
  w.key("l");
  w.begin_array();
  w.u64(1);
  w.i64(-2);
  w.end_array();
  w.end_object();
  EXPECT_EQ(
      w.text(),
      "{\n  \"a\": \"q\\\"\\\\\\n\\u0001\xC3\xA9\xEF\xBF\xBD\",\n  \"e\": [],\n  \"o\": {},\n  \"l\": [\n    1,\n    "
      "-2\n  ]\n}");
  // The parsed document keeps its keys sorted, so a comes out before b although b was first in the
  // input.
  EXPECT_EQ(dump(nlohmann::json::parse(R"({"b":1.0,"a":[true,null,-3]})")), R"({"a":[true,null,-3],"b":1.0})");
}

}  // namespace
}  // namespace lumivane::json
