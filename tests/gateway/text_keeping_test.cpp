// What the three chat accumulators keep of an answer's text: nothing for a streamed answer
// (whose counts, events and client bytes stay the same), and up to their limit for a collected
// one.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "adapters/lmstudio/native_sse_accum.hpp"
#include "adapters/ollama/native_ndjson_accum.hpp"
#include "adapters/openai.hpp"
#include "gateway/sse_accum.hpp"

namespace lumivane::gateway {
namespace {

using adapters::openai::TextKeeping;

// Everything an accumulator shows after one scripted answer.
struct Seen {
  std::string content;
  std::string reasoning;
  std::size_t kept_tool_calls = 0;
  std::string tool_arguments;  // of the kept calls, joined
  std::uint64_t completion_tokens = 0;
  std::uint64_t prompt_tokens = 0;
  std::optional<std::string> finish_reason;
  std::optional<std::string> generation_event;
  std::string client_bytes;  // tool-call ids (made from the clock) masked
  TextKeeping keeping;
};

// The figures every accumulator has.
template <class Accum>
Seen seen(const Accum& a) {
  Seen s;
  s.content = a.content;
  s.reasoning = a.reasoning;
  s.completion_tokens = a.completion_tokens;
  s.prompt_tokens = a.prompt_tokens;
  s.finish_reason = a.finish_reason;
  s.keeping = a.keeping;
  return s;
}

template <class Calls>
void take_tool_calls(Seen& s, const Calls& calls) {
  s.kept_tool_calls = calls.size();
  for (const auto& call : calls) s.tool_arguments += call["function"]["arguments"].template get<std::string>();
}

std::string masked_ids(std::string bytes) {
  static const std::regex id(R"re("id":"call_[^"]*")re");
  return std::regex_replace(bytes, id, R"("id":"call_")");
}

// Each script: 3 + 2 bytes of content, 5 of reasoning, one tool call with 7 bytes of arguments,
// then the end of the answer.
Seen openai_chunks(TextKeeping keeping) {
  sse_accum::SseAccum a;
  a.keeping = keeping;
  for (const char* line : {
           R"({"id":"x","choices":[{"delta":{"reasoning_content":"think"}}]})",
           R"({"choices":[{"delta":{"content":"Hel"}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
           R"({"choices":[{"delta":{"content":"lo"}}]})",
           R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"completion_tokens":9,"prompt_tokens":4}})",
       }) {
    a.process_data_line(line);
  }
  Seen s = seen(a);
  take_tool_calls(s, a.tool_calls);
  s.generation_event = a.drain_generation_event("p", "m");
  return s;
}

Seen ollama_lines(TextKeeping keeping) {
  adapters::ollama::native_ndjson::accum::OllamaAccum a;
  a.keeping = keeping;
  std::string out;
  for (const char* line : {
           R"({"message":{"thinking":"think"}})",
           R"({"message":{"content":"Hel"}})",
           R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":{"a":1}}}]}})",
           R"({"message":{"content":"lo"}})",
           R"({"done":true,"prompt_eval_count":4,"eval_count":9})",
       }) {
    out += a.process_line(line).value_or("");
  }
  Seen s = seen(a);
  take_tool_calls(s, a.tool_calls);
  s.generation_event = a.drain_generation_event("p", "m");
  s.client_bytes = masked_ids(out);
  return s;
}

// LM Studio's native stream has no tool calls; its end repeats the text, which is taken only
// when no message delta came.
Seen lmstudio_events(TextKeeping keeping) {
  adapters::lmstudio::native_sse::accum::LmsSseLineParser parser;
  adapters::lmstudio::native_sse::accum::LmsNativeAccum a;
  a.keeping = keeping;
  std::string out;
  for (const char* line : {
           R"(data: {"type":"reasoning.delta","content":"think"})",
           R"(data: {"type":"message.delta","content":"Hel"})",
           R"(data: {"type":"message.delta","content":"lo"})",
           R"(data: {"type":"chat.end","result":{"output":[{"type":"message","content":"Hello"}],)"
           R"("stats":{"input_tokens":4,"total_output_tokens":9}}})",
       }) {
    out += parser.handle_line(line, a).value_or("");
  }
  Seen s = seen(a);
  s.generation_event = a.drain_generation_event("p", "m");
  s.client_bytes = out;
  return s;
}

struct Case {
  const char* name;
  std::function<Seen(TextKeeping)> run;
  std::size_t tool_calls;
  const char* tool_arguments;
};

const Case kCases[] = {
    {"openai", openai_chunks, 1, R"({"a":1})"},
    {"ollama", ollama_lines, 1, R"({"a":1})"},
    {"lmstudio", lmstudio_events, 0, ""},
};

TEST(TextKeeping, AStreamedAnswerKeepsNoTextButCountsAndEventsAsBefore) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Seen kept = c.run(TextKeeping{});
    const Seen streamed = c.run(TextKeeping{.keep = false});

    EXPECT_EQ(kept.content, "Hello");
    EXPECT_EQ(kept.reasoning, "think");
    EXPECT_EQ(kept.kept_tool_calls, c.tool_calls);
    EXPECT_EQ(kept.tool_arguments, c.tool_arguments);
    EXPECT_FALSE(kept.keeping.over_limit);

    EXPECT_EQ(streamed.content, "");
    EXPECT_EQ(streamed.reasoning, "");
    EXPECT_EQ(streamed.kept_tool_calls, 0u);
    EXPECT_EQ(streamed.keeping.kept, 0u);
    EXPECT_FALSE(streamed.keeping.over_limit);

    EXPECT_EQ(streamed.completion_tokens, 9u);
    EXPECT_EQ(streamed.prompt_tokens, 4u);
    EXPECT_EQ(streamed.finish_reason, kept.finish_reason);
    ASSERT_TRUE(streamed.generation_event);
    EXPECT_NE(streamed.generation_event->find("think"), std::string::npos) << *streamed.generation_event;
    EXPECT_EQ(streamed.generation_event, kept.generation_event);
    EXPECT_EQ(streamed.client_bytes, kept.client_bytes);
  }
}

TEST(TextKeeping, ACollectedAnswerPastItsLimitStopsKeepingAndSaysSo) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Ollama's calls count as written (with their ids); the other texts count as they are.
    const std::size_t whole = c.run(TextKeeping{}).keeping.kept;
    EXPECT_GE(whole, 10 + std::string_view(c.tool_arguments).size());
    const Seen exact = c.run(TextKeeping{.limit = whole});
    EXPECT_FALSE(exact.keeping.over_limit);
    EXPECT_EQ(exact.keeping.kept, whole);

    const Seen over = c.run(TextKeeping{.limit = whole - 1});
    EXPECT_TRUE(over.keeping.over_limit);
    EXPECT_LE(over.content.size() + over.reasoning.size() + over.tool_arguments.size(), whole - 1);
    EXPECT_EQ(over.completion_tokens, 9u);  // the counts go on
  }
}

}  // namespace
}  // namespace lumivane::gateway
