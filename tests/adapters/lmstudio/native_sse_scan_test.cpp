// The delta lines of a native LM Studio answer are read by a scan, the others by the JSON
// parser: both readings must give the same events and leave the same figures. A member whose
// key holds an escape makes the scan decline a payload, so the same answer with such a member
// added to every object payload goes through the parser alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/lmstudio/native_sse_accum.hpp"

namespace lumivane::adapters::lmstudio::native_sse {
namespace {

// The line as the parser alone reads it: a data line whose payload is an object gets a first
// member `"\u0078":0` (the key "x", written with an escape); any other line stays as it is.
std::string parsed_only(const std::string& line) {
  if (!line.starts_with("data:")) return line;
  const std::size_t open = line.find_first_not_of(" \t", 5);
  if (open == std::string::npos || line[open] != '{') return line;
  const std::size_t next = line.find_first_not_of(" \t\r", open + 1);
  const bool empty = next != std::string::npos && line[next] == '}';
  return line.substr(0, open + 1) + R"("\u0078":0)" + (empty ? "" : ",") + line.substr(open + 1);
}

void expect_same(const accum::LmsNativeAccum& a, const accum::LmsNativeAccum& b) {
  EXPECT_EQ(a.content, b.content);
  EXPECT_EQ(a.reasoning, b.reasoning);
  EXPECT_EQ(a.pending_text, b.pending_text);
  EXPECT_EQ(a.phase, b.phase);
  EXPECT_EQ(a.completion_tokens, b.completion_tokens);
  EXPECT_EQ(a.prompt_tokens, b.prompt_tokens);
  EXPECT_EQ(a.tokens_per_sec, b.tokens_per_sec);
  EXPECT_EQ(a.load_progress, b.load_progress);
  EXPECT_EQ(a.prompt_progress, b.prompt_progress);
  EXPECT_EQ(a.role_sent, b.role_sent);
  EXPECT_EQ(a.error, b.error);
  EXPECT_EQ(a.finish_reason, b.finish_reason);
  EXPECT_EQ(a.response_id, b.response_id);
}

TEST(LmsNativeSseScan, TheScanReadsEveryLineAsTheParserDoes) {
  struct Answer {
    std::string name;
    std::vector<std::string> lines;
  };
  const std::vector<Answer> answers = {
      {"reasoning, then a message with escapes, then the end",
       {"event: model_load.progress", R"(data: {"type":"model_load.progress","progress":0.5})",
        "event: reasoning.start", R"(data: {"type":"reasoning.start"})", "event: reasoning.delta",
        R"(data: {"type":"reasoning.delta","content":"Hm\n"})", "event: reasoning.delta",
        R"(data: {"type":"reasoning.delta","content":"caf\u00e9 \ud83d\ude00"})", "event: reasoning.end",
        R"(data: {"type":"reasoning.end"})", "event: message.delta",
        R"(data: {"type":"message.delta","content":"a \"quote\"\t\/ b"}  )",
        R"(data: {"type":"message.delta","content":""})", "event: message.end", R"(data: {"type":"message.end"})",
        "event: chat.end",
        R"(data: {"type":"chat.end","result":{"response_id":"r1","stats":{"input_tokens":3,"total_output_tokens":4,"tokens_per_second":2.5}}})"}},
      {"names from the event line and from escaped types",
       {"event: message.delta", R"(data: {"content":"one"})", R"(data: {"content":"two","type":5})",
        R"(data: {"type":"message\u002edelta","content":"three"})", R"(data: {"type":"reasoning.delta","content":7})",
        R"(data: {"type":"","content":"four"})", R"(data: {"type":"mystery","content":"five"})",
        R"(data: {"type":"message.delta","content":"six","error":null})",
        R"(data: {"type":"message.delta","error":{"message":"boom"}})", R"(data: {"type":"error","message":"late"})",
        "data: {}", R"(data: ["a"])", "data: 5", "data: not json", R"(data: {"content":"seven")"}},
      {"no event name at all",
       {R"(data: {"content":"lost"})", R"(data: {"type":"message.start","content":"kept"})", "event: ",
        R"(data: {"content":"empty name"})"}},
  };
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.name);
    accum::LmsNativeAccum scanned;
    accum::LmsNativeAccum parsed;
    accum::LmsSseLineParser scanned_lines;
    accum::LmsSseLineParser parsed_lines;
    for (const std::string& line : answer.lines) {
      SCOPED_TRACE(line);
      EXPECT_EQ(scanned_lines.handle_line(line, scanned), parsed_lines.handle_line(parsed_only(line), parsed));
      expect_same(scanned, parsed);
    }
  }
}

}  // namespace
}  // namespace lumivane::adapters::lmstudio::native_sse
