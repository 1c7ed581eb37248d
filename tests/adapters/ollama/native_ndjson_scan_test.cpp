// The lines of a stream in progress are read by a scan, the others by the JSON parser: both
// readings must give the same events and leave the same figures. A member whose key holds an
// escape makes the scan decline a line, so the same stream with such a member added to every
// object goes through the parser alone.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "adapters/ollama/native_ndjson_accum.hpp"

namespace lumivane::adapters::ollama::native_ndjson {
namespace {

// The line as the parser alone reads it: an object gets a first member `"\u0078":0` (the key
// "x", written with an escape); anything else stays as it is.
std::string parsed_only(const std::string& line) {
  // Leading blanks are skipped for the test but kept in the result, so the parser still meets
  // them.
  const std::size_t open = line.find_first_not_of(" \t");
  if (open == std::string::npos || line[open] != '{') return line;
  // Looks past the brace to see whether the object has members, since a comma before a closing
  // brace would make the line invalid. In " { } " the next character is the closing brace, so no
  // comma is added.
  const std::size_t next = line.find_first_not_of(" \t\r\n", open + 1);
  const bool empty = next != std::string::npos && line[next] == '}';
  return line.substr(0, open + 1) + R"("\u0078":0)" + (empty ? "" : ",") + line.substr(open + 1);
}

// Compares the state the two readings leave behind. Rates and progress are compared exactly,
// without a tolerance, so both readings must do the same arithmetic on the same numbers. The
// stored tool calls are left out because their generated ids differ between the two accumulators.
void expect_same(const accum::OllamaAccum& a, const accum::OllamaAccum& b) {
  EXPECT_EQ(a.content, b.content);
  EXPECT_EQ(a.reasoning, b.reasoning);
  EXPECT_EQ(a.pending_text, b.pending_text);
  EXPECT_EQ(a.phase, b.phase);
  EXPECT_EQ(a.completion_tokens, b.completion_tokens);
  EXPECT_EQ(a.prompt_tokens, b.prompt_tokens);
  EXPECT_EQ(a.first_created_at, b.first_created_at);
  EXPECT_EQ(a.created_count, b.created_count);
  EXPECT_EQ(a.tokens_per_sec, b.tokens_per_sec);
  EXPECT_EQ(a.prompt_progress, b.prompt_progress);
  EXPECT_EQ(a.load_progress, b.load_progress);
  EXPECT_EQ(a.saw_reasoning, b.saw_reasoning);
  EXPECT_EQ(a.role_sent, b.role_sent);
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.finish_reason, b.finish_reason);
}

// The events with the ids of tool calls (fresh for every call) left out.
std::optional<std::string> without_call_ids(std::optional<std::string> events) {
  // No event stays distinct from an event with empty text, so a reading that wrongly returns one
  // of them is noticed.
  if (!events) return events;
  // Static, so the pattern is compiled once and not for every line. It matches the generated form,
  // "call_" and lower-case hex digits.
  static const std::regex id(R"re("id":"call_[0-9a-f]+")re");
  return std::regex_replace(*events, id, R"("id":"call")");
}

TEST(OllamaNdjsonScan, TheScanReadsEveryLineAsTheParserDoes) {
  struct Stream {
    std::string name;
    std::vector<std::string> lines;
  };
  // Each stream is a sequence, as a line's effect depends on those before it: the same final line
  // ends differently after a tool call or after thinking. The numbers sit where two readers could
  // disagree: -0, 1.0, 1e2, the largest unsigned 64-bit value 18446744073709551615, and
  // 99999999999999999999, which no longer fits. Some time stamps run backwards, one of them
  // through its zone offset.
  const std::vector<Stream> streams = {
      {"thinking, then text with escapes, then the end",
       {R"({"model":"m","created_at":"2026-01-01T00:00:00.5Z","message":{"role":"assistant","content":"","thinking":"Hm\n"},"done":false})",
        R"({"created_at":"2026-01-01T00:00:01Z","message":{"thinking":"caf\u00e9 \ud83d\ude00"},"done":false})",
        R"({"created_at":"2026-01-01T00:00:02Z","message":{"content":"a \"quote\"\t\/ b"},"done":false})",
        R"(  {"message":{"content":"x","thinking":"y"},"created_at":"2026-01-01T00:00:02.25+01:00"}  )",
        R"({"message":{"content":"z"},"done":false,"created_at":"2025-12-31T23:59:59Z"})",
        R"({"message":{"content":""},"done":true,"done_reason":"stop","prompt_eval_count":12,"eval_count":7,"eval_duration":2000000000})"}},
      {"progress before the text",
       {R"({"model_load_completed":5,"model_load_total":10,"done":false})",
        R"({"model_load_completed":3,"model_load_total":10})",
        R"({"prompt_eval_completed":0,"prompt_eval_total":0})",
        R"({"prompt_eval_completed":4,"prompt_eval_total":8})",
        R"({"prompt_eval_completed":-1,"prompt_eval_total":8,"model_load_completed":1.0,"model_load_total":2})",
        R"({"prompt_eval_completed":99999999999999999999,"prompt_eval_total":8})",
        R"({"prompt_eval_completed":-0,"prompt_eval_total":8})",
        R"({"message":{"content":"go"}})"}},
      {"members of other kinds",
       {R"({"message":"hi","done":false})", R"({"message":null})", R"({"message":{"content":5,"thinking":null}})",
        R"({"message":{"content":["a"]}})", R"({"message":{"content":"a"},"done":"true"})",
        R"({"message":{"content":"b"},"done":1})", R"({"message":{"content":"c"},"error":null})",
        R"({"message":{"content":"d"},"created_at":17})", R"({"message":{"content":"e"},"created_at":"yesterday"})",
        R"({"message":{"content":"f"},"created_at":"2026-01-01T00:00:00Z"})",
        R"({"message":{"content":"g"},"created_at":"2026-01-01T00:00:00Z"})", R"({"error":"boom"})",
        R"({"message":{"content":"h"}})"}},
      {"final lines of every form",
       {R"({"message":{"content":"a"},"created_at":"2026-01-01T00:00:00Z"})",
        R"({"message":{"content":"b","thinking":"c"},"created_at":"2026-01-01T00:00:09Z","done":true,"done_reason":"length","prompt_eval_count":-1,"eval_count":3.0,"eval_duration":0})",
        R"({"done":true,"done_reason":"st\u006fp","prompt_eval_count":4,"eval_count":5,"eval_duration":1})",
        R"({"done":true,"done_reason":"caf\u00e9 \"x\"","eval_count":9,"eval_duration":3000000000})",
        R"({"done":true,"done_reason":7,"prompt_eval_count":99999999999999999999,"eval_count":0,"eval_duration":5})",
        R"({"done":true,"done_reason":"","prompt_eval_count":-0,"eval_count":18446744073709551615,"eval_duration":7})",
        R"({"done":true,"done_reason":null,"eval_count":2,"eval_duration":-4,"model_load_completed":1,"model_load_total":1})",
        R"({"done":true,"eval_count":1e2,"eval_duration":"5"})", R"({"done":true})", R"({"done":false})"}},
      {"the final line after a tool call",
       {R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":{"a":1}}}]}})",
        R"({"done":true,"done_reason":"stop","eval_count":4,"eval_duration":8})"}},
      {"the final line after the prompt's progress",
       {R"({"prompt_eval_completed":1,"prompt_eval_total":2})", R"({"done":true,"done_reason":"stop"})"}},
      {"the final line after thinking and the prompt's progress",
       {R"({"message":{"thinking":"t"}})", R"({"prompt_eval_completed":3,"prompt_eval_total":4})",
        R"({"done":true,"eval_count":1,"eval_duration":1000})"}},
      {"lines that are no object",
       {"[1,2]", R"("text")", "5", "null", "{}", " { } ", R"({"message":)", "not json", R"({"message":{"content":"i"}})"}},
  };
  for (const Stream& stream : streams) {
    SCOPED_TRACE(stream.name);
    // Both accumulators are new for each stream and then kept to its end, so a difference in
    // carried state, such as the phase, can surface on a later line.
    accum::OllamaAccum scanned;
    accum::OllamaAccum parsed;
    for (const std::string& line : stream.lines) {
      SCOPED_TRACE(line);
      // Each accumulator sees the line once, in its own form, so the order in which the two
      // arguments are evaluated does not matter.
      EXPECT_EQ(without_call_ids(scanned.process_line(line)), without_call_ids(parsed.process_line(parsed_only(line))));
      // Checked after every line and not just at the end, so the trace names the first line on
      // which the readings part.
      expect_same(scanned, parsed);
    }
  }
}

}  // namespace
}  // namespace lumivane::adapters::ollama::native_ndjson
