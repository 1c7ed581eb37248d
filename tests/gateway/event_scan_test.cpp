// The scan that reads streamed events without a JSON tree: what it accepts and declines, and
// that the stamp and the accumulator built on it give exactly what the parse-based paths give.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "adapters/ollama/native_ndjson_accum.hpp"
#include "gateway/event_scan.hpp"
#include "gateway/openai_contract.hpp"
#include "gateway/routing.hpp"
#include "gateway/sse_accum.hpp"
#include "json/access.hpp"
#include "json/reader.hpp"
#include "json/rewritable.hpp"
#include "json/writer.hpp"

namespace lumivane::gateway {
namespace {

using event_scan::EventScan;
using openai_contract::ChunkStamp;
using openai_contract::stamp_line_parsed;
using sse_accum::SseAccum;

ChunkStamp fixed_stamp() { return ChunkStamp{"chatcmpl-inf-1", "my-model", 1700000000}; }

std::string show(const std::optional<std::string>& s) { return s ? *s : std::string("<unchanged>"); }

// The accumulator's whole visible state, as one text.
std::string state_of(const SseAccum& a) {
  std::string out = json::dump(a.build_chat_completion("m", std::chrono::system_clock::time_point{}));
  out += "|" + a.phase + "|" + std::to_string(a.completion_tokens) + "|" + std::to_string(a.prompt_tokens) + "|" +
         a.pending_text + "|" + (a.saw_reasoning ? "r" : "-") + "|" + (a.usage ? json::dump(*a.usage) : "none");
  return out;
}

// Feeds `payloads` through the scanning and the parsing accumulator; their states must agree
// after every event.
void expect_same_accumulation(const std::vector<std::string>& payloads, bool keep) {
  SseAccum fast;
  SseAccum slow;
  fast.keeping.keep = slow.keeping.keep = keep;
  for (const std::string& p : payloads) {
    fast.process_data_line(p);
    slow.process_data_line_parsed(p);
    ASSERT_EQ(state_of(fast), state_of(slow)) << "after " << p;
  }
}

TEST(EventScan, AcceptsWhatItCanWriteAndDeclinesTheRest) {
  struct Case {
    std::string text;
    bool scanned;
    std::string written;  // the value as the writer writes its parse (when scanned)
  };
  const std::vector<Case> cases = {
      // Already in the writer's form: copied.
      {R"({"a":1,"b":[true,null,"x"]})", true, R"({"a":1,"b":[true,null,"x"]})"},
      // Members sorted at every level, white space dropped.
      {R"( { "b" : { "z":1, "y" : [ 2 , 3 ] }, "a":"s" } )", true, R"({"a":"s","b":{"y":[2,3],"z":1}})"},
      // Escaped quotes and braces inside strings are text, not structure.
      {R"({"t":"a\"}{\"model\":1","model":"{\"x\"}"})", true, R"({"model":"{\"x\"}","t":"a\"}{\"model\":1"})"},
      // Escapes the writer spells otherwise; surrogate pairs join.
      {R"({"s":"\u00e9\/\u0041\uD83D\uDE00\u001F\u000a"})", true, "{\"s\":\"\xC3\xA9/A\xF0\x9F\x98\x80\\u001f\\n\"}"},
      {R"({"s":"\u001f\b\f\n\r\t\\\""})", true, R"({"s":"\u001f\b\f\n\r\t\\\""})"},
      // Numbers in the writer's forms.
      {R"([-0,0,-1,18446744073709551615,18446744073709551616,1.50,1e2,-0.0,2.5E-3])", true,
       "[0,0,-1,18446744073709551615,1.8446744073709552e19,1.5,100.0,-0.0,0.0025]"},
      {R"([{},[],"",{"a":{}}])", true, R"([{},[],"",{"a":{}}])"},
      // Declined: the parser decides.
      {R"({"a":1,"a":2})", false, ""},            // duplicate keys, adjacent
      {R"({"b":1,"a":2,"b":3})", false, ""},      // duplicate keys, apart
      {R"({"c":1,"b":2,"a":3,"b":4})", false, ""},  // a duplicate met deep in the sorting
      {R"({"\u0061":1})", false, ""},             // an escaped key
      {R"({"a":1e999})", false, ""},              // beyond a double
      // Not JSON.
      {R"({"a":1)", false, ""},
      {R"({"a":1,})", false, ""},
      {R"({"a":01})", false, ""},
      {R"({"a":"\uD83D"})", false, ""},
      {R"({"a":"\uDE00x"})", false, ""},
      {R"({"a":"\x"})", false, ""},
      {"{\"a\":\"\x01\"}", false, ""},
      {"{\"a\":\"\xC3\"}", false, ""},
      {R"({"a":tru})", false, ""},
      {R"({"a":1} x)", false, ""},
      {R"({"a":-})", false, ""},
      {R"({"a":1.})", false, ""},
      {"", false, ""},
  };
  // Objects of many members in reverse order, sorted both ways (by insertion up to 16 members,
  // std::sort beyond); with a duplicate of the first or the last key, declined.
  auto reversed = [](int members, int repeated) {
    std::string text = "{";
    std::string sorted = "{";
    for (int k = members; k > 0; --k) {
      const std::string member = "\"k" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "\":" + std::to_string(k);
      text += (k == members ? "" : ",") + member;
    }
    for (int k = 1; k <= members; ++k)
      sorted += (k == 1 ? "\"k" : ",\"k") + std::string(k < 10 ? "0" : "") + std::to_string(k) + "\":" + std::to_string(k);
    if (repeated > 0) text += ",\"k" + std::string(repeated < 10 ? "0" : "") + std::to_string(repeated) + "\":0";
    return Case{text + "}", repeated == 0, repeated == 0 ? sorted + "}" : ""};
  };
  std::vector<Case> all = cases;
  for (int members : {2, 15, 16, 17, 40})
    for (int repeated : {0, 1, members}) all.push_back(reversed(members, repeated));
  EventScan scan;
  for (const Case& c : all) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(scan.scan(c.text), c.scanned);
    if (!c.scanned) continue;
    std::string out;
    scan.write(out, *scan.root());
    EXPECT_EQ(out, c.written);
  }
}

TEST(EventScan, StringsReadTheSameWhereverTheirBytesFall) {
  // Each piece at every offset in a string value and in a key, so that it falls at each place
  // of an eight-byte word and in the bytes left after the last whole word: the scan accepts
  // what the parser accepts and writes what the writer writes of its parse.
  const std::vector<std::string> pieces = {
      "\\\"", "\\\\", "\\n", "\\u00e9", "\\u001F", "\\/",       // escapes
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F", "~",   // plain text
      "\x01", "\x1F", "\n", "\xC3", "\xFF", "\xE2\x82", "\xED\xA0\x80", "\\x",  // not JSON
  };
  EventScan scan;
  int accepted = 0;
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before < 18; ++before) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9}}) {
        const std::string inner = std::string(before, 'a') + piece + std::string(after, 'b');
        for (const std::string& text : {"{\"k\":\"" + inner + "\",\"z\":1}", "{\"" + inner + "\":2}"}) {
          SCOPED_TRACE(::testing::PrintToString(text));
          const nlohmann::json parsed = json::parse_payload(text);
          const bool escaped_key = text.starts_with("{\"" + std::string(before, 'a') + "\\");
          const bool parses = !parsed.is_discarded();
          if (escaped_key) {  // a key holding an escape is left to the parser
            EXPECT_FALSE(scan.scan(text));
            continue;
          }
          ASSERT_EQ(scan.scan(text), parses);
          if (!parses) continue;
          ++accepted;
          std::string out;
          scan.write(out, *scan.root());
          EXPECT_EQ(out, json::dump(parsed));
        }
      }
    }
  }
  EXPECT_GT(accepted, 1000);
}

TEST(EventScan, NumbersAndKeysAtTheirEdgesWriteAsTheParse) {
  // Integers around 18, 19 and 20 digits (taken as they are, converted, or read as a float), and
  // keys with bytes over 0x7F, which sort after every ASCII key.
  const std::vector<std::string> texts = {
      "[0,-0,-1,999999999999999999,-999999999999999999,1000000000000000000,-1000000000000000000]",
      "[9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809]",
      "[18446744073709551615,18446744073709551616,-18446744073709551616,100000000000000000000]",
      "{\"\xC3\xA9\":1,\"z\":2}",
      "{\"z\":2,\"\xC3\xA9\":1}",
      "{\"a\xC3\xA9\":1,\"a\":2,\"a~\":3}",
  };
  EventScan scan;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const nlohmann::json parsed = json::parse_payload(text);
    ASSERT_FALSE(parsed.is_discarded());
    ASSERT_TRUE(scan.scan(text));
    std::string out;
    scan.write(out, *scan.root());
    EXPECT_EQ(out, json::dump(parsed));
  }
}

TEST(EventScan, NestingBoundIsTheParsers) {
  EventScan scan;
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(scan.scan(nested(128)));
  EXPECT_FALSE(scan.scan(nested(129)));
}

TEST(EventScan, MembersAndValues) {
  EventScan scan;
  ASSERT_TRUE(scan.scan(
      R"({"z":{"model":"inner"},"choices":{"0":{"delta":{"content":"a\nb"}}},"n":-0,"big":9223372036854775808})"));
  const auto* root = scan.root();
  EXPECT_EQ(scan.member(root, "model"), nullptr);  // only the nested one exists
  const auto* content = scan.member(scan.member(scan.first_element(scan.member(root, "choices")), "delta"), "content");
  ASSERT_NE(content, nullptr);
  std::string text;
  scan.append_string(*content, text);
  EXPECT_EQ(text, "a\nb");
  EXPECT_FALSE(scan.plain_string(*content));
  EXPECT_EQ(scan.unsigned_value(*scan.member(root, "n")), 0u);
  EXPECT_EQ(scan.signed_value(*scan.member(root, "big")), std::nullopt);
  EXPECT_EQ(scan.unsigned_value(*scan.member(root, "big")), 9223372036854775808u);
}

TEST(ChunkStampScan, EdgesStampAsTheParsedPath) {
  const ChunkStamp stamp = fixed_stamp();
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      // Nested "model" and "id" are left alone; the top-level ones are stamped.
      {R"(data: {"choices":[{"model":"x","id":"y"}],"model":"up"})",
       R"(data: {"choices":[{"id":"y","model":"x"}],"created":1700000000,"id":"chatcmpl-inf-1","model":"my-model"})"},
      // Braces and quotes inside a string.
      {R"(data: {"id":"a\"}","x":"{\"model\":\"m\"}"})",
       R"(data: {"created":1700000000,"id":"a\"}","model":"my-model","x":"{\"model\":\"m\"}"})"},
      // White space everywhere, and the line's own trailing white space.
      {"data:   {\r\n \"created\" : 7 ,\t\"a\":[ 1 ,2 ] }  ",
       R"(data: {"a":[1,2],"created":7,"id":"chatcmpl-inf-1","model":"my-model"})"},
      // Keys that sort around the stamped ones.
      {R"(data: {"zz":1,"mod":2,"modelx":3,"idx":4,"ic":5,""  :6})",
       R"(data: {"":6,"created":1700000000,"ic":5,"id":"chatcmpl-inf-1","idx":4,"mod":2,"model":"my-model","modelx":3,"zz":1})"},
      // Unicode escapes come out as the writer spells them.
      {R"(data: {"c":"\u00e9\ud83d\ude00\u0007"})",
       "data: {\"c\":\"\xC3\xA9\xF0\x9F\x98\x80\\u0007\",\"created\":1700000000,\"id\":\"chatcmpl-inf-1\","
       "\"model\":\"my-model\"}"},
      // Duplicate keys: the parse keeps the last one.
      {R"(data: {"id":"first","id":"last"})",
       R"(data: {"created":1700000000,"id":"last","model":"my-model"})"},
      {R"(data: {"error":{"message":"x"}})", std::nullopt},
      {R"(data: {"b":1,"error":null,"a":2})", std::nullopt},
      {R"(data: {"a":1)", std::nullopt},
      {R"(data: {"a":1}})", std::nullopt},
      {R"(data: {"a":[)", std::nullopt},
      {"data: {}", R"(data: {"created":1700000000,"id":"chatcmpl-inf-1","model":"my-model"})"},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(show(stamp.stamp_line(line)), show(expected));
    EXPECT_EQ(show(stamp.stamp_line(line)), show(stamp_line_parsed(stamp, line)));
  }
  // A large event, then small ones: the scan gives its grown buffers back in between.
  std::string large = R"(data: {"n":[)";
  for (int i = 0; i < 20000; ++i) large += (i ? ",\"x\\u00e9\"" : "\"x\"");
  large += "]}";
  for (const std::string& line : {large, std::string(R"(data: {"b":{"c":1},"a":2})"), large}) {
    EXPECT_EQ(show(stamp.stamp_line(line)), show(stamp_line_parsed(stamp, line)));
  }
  // A model name the writer must escape, or with a broken byte, is written as the parse writes it.
  for (std::string model : {std::string("a\"b\\c\n"), std::string("bad\xFF")}) {
    const ChunkStamp odd{"chatcmpl-\x01", model, -5};
    const std::string line = R"(data: {"choices":[]})";
    EXPECT_EQ(show(odd.stamp_line(line)), show(stamp_line_parsed(odd, line)));
  }
}

// Events as providers send them, in several spellings.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> events = {
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1734000000,"model":"qwen","system_fingerprint":"fp","choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})",
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1734000000,"model":"qwen","choices":[{"index":0,"delta":{"content":" world \u00e9\n"},"logprobs":{"content":[{"token":"x","logprob":-0.0123,"bytes":[32,119]}]},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"reasoning_content":"think \"hard\""},"finish_reason":null,"index":0}],"created":1734000001,"id":"c2","model":"m","object":"chat.completion.chunk"})",
      R"({ "id": "c3", "choices": [ { "index": 0, "delta": { "reasoning": "mm" } } ] })",
      R"({"id":"c4","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get","arguments":"{\"a\":"}}]}}]})",
      R"({"id":"c4","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]}}]})",
      R"({"id":"c5","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}})",
      R"({"id":"c6","choices":[],"usage":{"prompt_tokens":-1,"completion_tokens":3.0,"completion_tokens_details":{"reasoning_tokens":0}}})",
      R"({"id":7,"created":-3,"choices":{"0":{"delta":{"content":"obj-indexed"}}}})",
      R"({"created":18446744073709551615,"choices":[{"delta":{"content":5,"reasoning":""},"finish_reason":""}],"usage":null})",
      R"({"model":"a","model":"b","choices":[{"delta":{"content":"dup"}}]})",
      R"({"error":{"message":"overloaded","type":"server_error"}})",
      R"([{"choices":[]}])",
      R"("just a string")",
      R"([DONE])",
      R"({"id":"c8","choices":[{"delta":{"content":"\ud83d\ude00 \/ \u0000"}}],"created":1.5})",
  };
  return events;
}

// The corpus in further spellings: white space inserted, members reversed.
std::vector<std::string> variants() {
  std::vector<std::string> out;
  for (const std::string& e : corpus()) {
    out.push_back(e);
    std::string spaced;
    bool in_string = false;
    for (std::size_t i = 0; i < e.size(); ++i) {
      const char c = e[i];
      spaced.push_back(c);
      if (c == '"' && (i == 0 || e[i - 1] != '\\')) in_string = !in_string;
      if (!in_string && (c == ',' || c == ':' || c == '{' || c == '[')) spaced += " \t";
    }
    out.push_back(spaced);
  }
  return out;
}

TEST(ChunkStampScan, CorpusStampsAsTheParsedPathAtEveryPrefix) {
  const ChunkStamp stamp = fixed_stamp();
  int scanned = 0;
  EventScan scan;
  for (const std::string& e : variants()) {
    for (std::size_t n = 0; n <= e.size(); ++n) {
      const std::string line = "data: " + e.substr(0, n);
      ASSERT_EQ(show(stamp.stamp_line(line)), show(stamp_line_parsed(stamp, line))) << line;
    }
    scanned += scan.scan(e) ? 1 : 0;
  }
  EXPECT_GE(scanned, 20);  // the fast path is the one taken for nearly all of them
}

TEST(SseAccumScan, CorpusAccumulatesAsTheParsedPath) {
  for (bool keep : {true, false}) {
    expect_same_accumulation(variants(), keep);
    expect_same_accumulation(corpus(), keep);
  }
  // A large event between small ones.
  std::string large = R"({"choices":[{"delta":{"content":")";
  for (int i = 0; i < 100000; ++i) large += "\\u00e9";
  large += R"("},"logprobs":[)";
  for (int i = 0; i < 10000; ++i) large += (i ? ",1" : "1");
  large += "]}]}";
  expect_same_accumulation({corpus()[0], large, corpus()[1], large, corpus()[2]}, true);
  // Every prefix of every event on its own (a truncated event changes nothing on either path).
  std::vector<std::string> prefixes;
  for (const std::string& e : corpus())
    for (std::size_t n = 0; n <= e.size(); ++n) prefixes.push_back(e.substr(0, n));
  expect_same_accumulation(prefixes, true);
}

TEST(RememberedScan, FindsOnlyTheSameBytesAndHoldsItsOwnCopy) {
  std::string text = R"({"a":1,"b":"x"})";
  const EventScan* s = event_scan::scan_and_remember(text);
  ASSERT_NE(s, nullptr);
  const std::string same(text);  // the same bytes elsewhere
  EXPECT_EQ(event_scan::remembered_scan(same), s);
  text.assign(text.size(), '?');  // the caller's buffer changes: the scan reads its own copy
  std::string scratch;
  EXPECT_EQ(s->text(*s->member(s->root(), "b"), scratch), "x");
  EXPECT_EQ(event_scan::remembered_scan(R"({"a":2,"b":"x"})"), nullptr);
  EXPECT_EQ(event_scan::remembered_scan(same + " "), nullptr);
  // A text the scan declines is not remembered, and what was remembered before is forgotten.
  EXPECT_EQ(event_scan::scan_and_remember(R"({"a":)"), nullptr);
  EXPECT_EQ(event_scan::remembered_scan(same), nullptr);
  EXPECT_EQ(event_scan::remembered_scan(R"({"a":)"), nullptr);
}

TEST(RememberedScan, AccountingFromTheStampsScanIsTheAccountingOfItsOwn) {
  // As the relay runs it: each event stamped (its scan remembered), then accounted.
  for (const auto& events : {variants(), corpus()}) {
    SseAccum own;
    SseAccum shared;
    const ChunkStamp stamp = fixed_stamp();
    for (const std::string& e : events) {
      event_scan::scan_and_remember("{}");  // nothing of this event remembered
      own.process_data_line(e);
      const std::optional<std::string> stamped = stamp.stamp_line("data: " + e);
      shared.process_data_line(e);
      EXPECT_EQ(stamped, stamp.stamp_line("data: " + e)) << e;
    }
    EXPECT_EQ(state_of(shared), state_of(own));
  }
}

// Random events from a small grammar that favours the keys the stamp and the accumulator read.
class EventGen {
 public:
  explicit EventGen(std::uint32_t seed) : rng_(seed) {}

  std::string event() {
    std::string out;
    object(out, 0, true);
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  void ws(std::string& out) {
    if (pick(4) == 0) out += std::string_view(" \t\r\n").substr(pick(4), 1);
  }
  void string(std::string& out) {
    static const std::vector<std::string> parts = {"a", "stop", "", "\\\"", "\\\\", "\\/", "\\n", "\\u00e9", "\\u001F",
                                                   "\\ud83d\\ude00", "\xC3\xA9", "}", "{", "\\u0041", "model"};
    out.push_back('"');
    for (std::size_t k = pick(4); k > 0; --k) out += parts[pick(parts.size())];
    out.push_back('"');
  }
  void value(std::string& out, int depth) {
    static const std::vector<std::string> scalars = {"0",   "-0",    "7",     "-12", "1.0",   "2.50", "1e3",
                                                     "true", "false", "null", "18446744073709551616"};
    const std::size_t k = depth > 4 ? pick(2) : pick(4);
    if (k == 0) {
      out += scalars[pick(scalars.size())];
    } else if (k == 1) {
      string(out);
    } else if (k == 2) {
      object(out, depth + 1, false);
    } else {
      out.push_back('[');
      for (std::size_t n = pick(3), i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        ws(out);
        value(out, depth + 1);
      }
      out.push_back(']');
    }
  }
  void object(std::string& out, int depth, bool top) {
    static const std::vector<std::string> keys = {
        "model", "id", "created", "choices", "delta", "content", "reasoning", "reasoning_content", "usage",
        "completion_tokens", "prompt_tokens", "finish_reason", "tool_calls", "index", "function", "arguments",
        "name", "0", "error", "x", "idx"};
    out.push_back('{');
    const std::size_t n = pick(top ? 6 : 4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      ws(out);
      out += '"' + keys[pick(keys.size())] + '"';
      ws(out);
      out.push_back(':');
      ws(out);
      value(out, depth);
      ws(out);
    }
    out.push_back('}');
  }

  std::mt19937 rng_;
};

TEST(EventScanDifferential, RandomEventsAgreeWithTheParsedPaths) {
  const ChunkStamp stamp = fixed_stamp();
  EventGen gen(20261217);
  std::vector<std::string> events;
  EventScan scan;
  int scanned = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string e = gen.event();
    const std::string line = "data: " + e;
    ASSERT_EQ(show(stamp.stamp_line(line)), show(stamp_line_parsed(stamp, line))) << line;
    scanned += scan.scan(e) ? 1 : 0;
    events.push_back(std::move(e));
  }
  EXPECT_GE(scanned, 1000);  // the scan's own path, not only its fallback, is compared
  expect_same_accumulation(events, true);
}

// A chat request's body the way a client may send it: the members the gateway reads, others,
// numbers in every spelling, escapes, white space.
class RequestGen {
 public:
  explicit RequestGen(std::uint32_t seed) : rng_(seed) {}

  std::string body() {
    std::string out = "{";
    const std::size_t n = pick(7);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      ws(out);
      static const std::vector<std::string> keys = {"model", "stream", "messages", "tools", "tool_choice", "temperature",
                                                    "max_tokens", "a", "modelx", "mode", "zz", "stream_options"};
      out += '"' + keys[pick(keys.size())] + "\":";
      ws(out);
      value(out, 0);
    }
    out.push_back('}');
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  void ws(std::string& out) {
    if (pick(3) == 0) out += std::string_view(" \t\r\n").substr(pick(4), 1);
  }
  void value(std::string& out, int depth) {
    static const std::vector<std::string> scalars = {
        "0", "-0", "40", "-12", "1.0", "0.50", "-0.0", "1e0", "1E2", "1.0e3", "2.5E-3", "true", "false", "null",
        "12345678901234567890123", "18446744073709551615", "-9223372036854775808", "1e400", R"("custom/bench/m")",
        R"("a\/b")", R"("\u00e9\u0041")", R"("\ud83d\ude00")", "\"\xC3\xA9\"", R"("\"q\"\\")", R"("")"};
    const std::size_t k = depth > 3 ? 0 : pick(4);
    if (k <= 1) {
      out += scalars[pick(scalars.size())];
    } else if (k == 2) {
      out += "[";
      for (std::size_t n = pick(3), i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        value(out, depth + 1);
      }
      out += "]";
    } else {
      out += "{";
      for (std::size_t n = pick(3), i = 0; i < n; ++i) {
        if (i) out.push_back(',');
        out += '"' + std::string(1, static_cast<char>('a' + pick(3))) + "\":";
        value(out, depth + 1);
      }
      out += "}";
    }
  }
  std::mt19937 rng_;
};

// What a stream passed through sends upstream when its body was only scanned, against the body
// read into a tree: the same bytes for every body the scan takes, and the scan never takes a body
// the reader refuses (the handler then answers from the reader).
void expect_body_as_from_tree(const std::string& text, int& scanned) {
  SCOPED_TRACE(text);
  std::optional<nlohmann::json> tree;
  try {
    tree = json::read_text<json::Rewritable>(text).value;
  } catch (const json::ReadError&) {
  }
  EventScan scan;
  const bool taken = scan.scan(text) && scan.root()->kind == event_scan::Kind::Object;
  if (!tree || !tree->is_object()) {
    EXPECT_FALSE(taken);
    return;
  }
  if (!taken) return;
  ++scanned;
  for (const char* model : {"m", "llama3:8b", "a\"b\\c\xC3\xA9/\x01"})
    EXPECT_EQ(routing::endpoints::body_with_model(scan, model), routing::endpoints::body_with_model(*tree, model));
}

TEST(RequestScan, BodiesGoUpstreamAsFromTheTree) {
  int scanned = 0;
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<std::string> table = {
      R"({"model":"custom/bench/m","stream":true,"messages":[{"role":"user","content":"Say something."}]})",
      R"({})",
      R"({"model":1,"stream":true})",
      R"({"z":1,"model":"a","a":2,"modelx":3,"mode":4})",
      R"({"model":"a","model":"b"})",
      R"({"model":"a","x":{"k":1,"k":2}})",
      R"({"model":"a","x":[{"k":1},{"k":2,"j":[{"k":1,"k":1}]}]})",
      "{\"model\":\"a\xff\"}",
      "{\"model\":\"a\",\"x\":\"\xC3\"}",
      R"({"model":"\ud800"})",
      R"({"model":"a","x":"\udc00x"})",
      "{\"model\":\"a\tb\"}",
      R"({"model":"a","x":)" + deep + "}",
      R"({"model":"a","n":[-0,1E2,1e0,0.50,-0.0,12345678901234567890123,18446744073709551616,1.5e308,2.5E-3]})",
      R"({"model":"a","n":-1e-400})",
      R"({"model":"a","n":1e400})",
      R"({"model":"a\/b\u00e9\u0041\\","s":"\u0000\u001f\b\f\n\r\t"})",
      " \t\r\n{ \"model\" : \"a\" , \"stream\" : true } \n",
      R"({"model":"a"} x)",
      R"({"mo\u0064el":"a","stream":true})",
      R"(["model"])",
      R"("model")",
      "\xEF\xBB\xBF{\"model\":\"a\"}",
      R"({"model":"a","stream":true,"tools":[],"tool_choice":"none"})",
  };
  for (const std::string& text : table) expect_body_as_from_tree(text, scanned);
  EXPECT_GE(scanned, 8);

  RequestGen gen(20261217);
  scanned = 0;
  for (int i = 0; i < 3000; ++i) expect_body_as_from_tree(gen.body(), scanned);
  EXPECT_GE(scanned, 500);  // the scan's own path, not only its declines, is compared
}

// Ollama's lines translated with the stamp written into every event give exactly what the body's
// stamping made of the events translated without it (tool call ids, fresh per call, aside).
TEST(NativeStamp, EventsWrittenStampedAreTheStampedEvents) {
  const ChunkStamp stamp{"chatcmpl-inf-1", "my-model \"\xC3\xA9\\", 1700000000};
  const std::vector<std::vector<std::string>> streams = {
      {R"({"model":"m","created_at":"2024-01-01T00:00:00.5Z","message":{"role":"assistant","content":"Hel"},"done":false})",
       R"({"model":"m","message":{"role":"assistant","content":"lo \"q\" \u00e9 \ud83d\ude00 \n\t\u0001 </"},"done":false})",
       R"({"model":"m","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":5,"eval_count":7,"eval_duration":1000000})"},
      {R"({"prompt_eval_completed":1,"prompt_eval_total":4})",
       R"({"message":{"role":"assistant","content":"","thinking":"hmm \u00e9"},"done":false})",
       R"({"message":{"role":"assistant","content":"a\/b"},"done":false})",
       R"({"done":true,"done_reason":"length","eval_count":2})"},
      {R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"f","arguments":{"a":1,"b":[2.50,-0,1e3],"c":"\u00e9"}}},{"function":{"name":"g","arguments":{}}}]},"done":false})",
       R"({"done":true,"eval_count":1})"},
      {"{\"message\":{\"role\":\"assistant\",\"content\":\"bad \xff byte\"},\"done\":false}", "", "not json",
       R"({"error":"model not found"})", R"({"message":{"role":"assistant","content":"x"},"done":false})",
       R"({"done":true})"},
      {R"({"done":true,"done_reason":"stop"})"},
  };
  const std::regex call_id(R"("id":"call_[^"]*")");
  for (const auto& lines : streams) {
    adapters::ollama::native_ndjson::accum::OllamaAccum plain, stamped;
    stamped.chunk_stamp = stamp.members();
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      const std::optional<std::string> a = plain.process_line(line);
      const std::optional<std::string> b = stamped.process_line(line);
      ASSERT_EQ(a.has_value(), b.has_value());
      if (!a) continue;
      std::string by_body;
      for (std::size_t start = 0; start < a->size();) {
        const std::size_t lf = a->find('\n', start);
        const std::size_t end = lf == std::string::npos ? a->size() : lf;
        const std::string_view text = std::string_view(*a).substr(start, end - start);
        const std::optional<std::string> made = stamp.stamp_line(text);
        by_body += made ? *made : std::string(text);
        if (lf != std::string::npos) by_body += '\n';
        start = end + 1;
      }
      EXPECT_EQ(std::regex_replace(*b, call_id, "\"id\":\"call_\""), std::regex_replace(by_body, call_id, "\"id\":\"call_\""));
    }
  }
}

}  // namespace
}  // namespace lumivane::gateway
