/*
 * Feeds literal lines of a native LM Studio event stream to a line parser and checks the
 * OpenAI-style chunks that come back. The parser remembers the event name and the accumulator
 * gathers text, counts, progress and phase, so what a line yields depends on the lines fed before
 * it in the same test. The role is one such case: it goes out with the first chunk sent and is
 * left out afterwards, which is why the helpers take a flag for it. Chunks are compared byte for
 * byte, while the accumulator's fields and the completion built from it show what was kept. Later
 * tests cover split reads and the draining of text not yet reported.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/lmstudio/native_sse.hpp"
#include "adapters/lmstudio/native_sse_accum.hpp"
#include "config/settings.hpp"
#include "json/writer.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace lumivane::adapters::lmstudio::native_sse {
namespace {

using accum::LmsNativeAccum;
using accum::LmsSseLineParser;
using nlohmann::json;
using std::chrono::system_clock;

// 2023-11-14T22:13:20.5Z
const system_clock::time_point kNow = system_clock::time_point(std::chrono::nanoseconds(1700000000500000000LL));

// `first`: the first chunk of a stream, whose delta also announces the role.
std::string delta(std::string_view field, std::string_view escaped_piece, bool first = false) {
  // The piece goes in as it stands, so it must already be a quoted and escaped JSON string. The
  // members follow the sorted key order of the output; "role" sorts after both "content" and
  // "reasoning_content", so it can be appended after either field.
  return std::string(R"(data: {"choices":[{"delta":{")") + std::string(field) + R"(":)" + std::string(escaped_piece) +
         (first ? R"(,"role":"assistant")" : "") +
         R"(},"finish_reason":null,"index":0}],"object":"chat.completion.chunk"})" + "\n\n";
}
std::string content_chunk(std::string_view piece, bool first = false) {
  // Adds the quotes but no escaping, so a piece holding a quote, a backslash or a control
  // character has to go through delta() with its escapes written out.
  return delta("content", "\"" + std::string(piece) + "\"", first);
}
std::string reasoning_chunk(std::string_view piece, bool first = false) {
  return delta("reasoning_content", "\"" + std::string(piece) + "\"", first);
}
std::string final_chunk(int completion, int prompt, bool first = false) {
  // The total is computed here from the two counts, so a test passes only those: final_chunk(30,
  // 12) expects 42. With `first` set, the otherwise empty delta carries the role, as happens when
  // a chat ends before any piece was sent.
  return std::string(R"(data: {"choices":[{"delta":)") + (first ? R"({"role":"assistant"})" : "{}") +
         R"(,"finish_reason":"stop","index":0}],)"
         R"("object":"chat.completion.chunk","usage":{"completion_tokens":)" +
         std::to_string(completion) + R"(,"prompt_tokens":)" + std::to_string(prompt) + R"(,"total_tokens":)" +
         std::to_string(completion + prompt) + "}}\n\n";
}

// One stream: a parser and its accumulator, fed line by line.
struct Stream {
  // Holds the remembered event name, so one parser has to see all lines of a stream in order; a
  // new Stream starts with no name.
  LmsSseLineParser parser;
  LmsNativeAccum accum;

  // Turns "no event" into a visible marker. It cannot be mistaken for a real event, since the
  // chunks expected here start with "data: ".
  std::string line(std::string_view l) { return parser.handle_line(l, accum).value_or("<none>"); }
  std::string completion(std::string_view model = "m") const {
    // Uses the fixed time, so "created" and a generated id are the same on each run.
    return lumivane::json::dump(accum.build_chat_completion(model, kNow));
  }
};

TEST(LmsSse, PlainAnswerGivesDeltaFinalChunkAndCompletion) {
  Stream s;
  EXPECT_EQ(s.line(R"(data: {"type":"prompt_processing.progress","progress":0.5})"), "<none>");
  EXPECT_EQ(s.accum.phase, "processing");
  EXPECT_FLOAT_EQ(s.accum.prompt_progress, 50.0f);

  // Written out in full rather than built with content_chunk, so the exact bytes are pinned
  // independently of the helper.
  EXPECT_EQ(s.line(R"(data: {"type":"message.delta","content":"Hi"})"),
            R"(data: {"choices":[{"delta":{"content":"Hi","role":"assistant"},"finish_reason":null,"index":0}],)"
            R"("object":"chat.completion.chunk"})"
            "\n\n");
  EXPECT_EQ(s.accum.phase, "generating");
  EXPECT_EQ(s.accum.completion_tokens, 1u);
  EXPECT_EQ(s.accum.pending_text, "Hi");

  // The role went out with "Hi", so the final delta is empty. The text in "output" must not be
  // added to the streamed text, which the completion below confirms by still holding just "Hi".
  EXPECT_EQ(s.line(R"(data: {"type":"chat.end","result":{"response_id":"resp_9","output":)"
                   R"([{"type":"message","content":"ignored: text already streamed"}],)"
                   R"("stats":{"input_tokens":3,"total_output_tokens":1,"tokens_per_second":12}}})"),
            final_chunk(1, 3));
  EXPECT_EQ(s.accum.phase, "generating");  // the end leaves the phase
  EXPECT_FLOAT_EQ(s.accum.tokens_per_sec, 12.0f);
  // The half second of kNow is dropped: "created" is in whole seconds. The id is the response_id
  // of the end event.
  EXPECT_EQ(s.completion("qwen3"),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi","role":"assistant"}}],)"
            R"("created":1700000000,"id":"resp_9","model":"qwen3","object":"chat.completion",)"
            R"("usage":{"completion_tokens":1,"prompt_tokens":3,"total_tokens":4}})");
}

TEST(LmsSse, EventLineNamesPayloadsWithoutType) {
  Stream s;
  EXPECT_EQ(s.line("event: message.delta"), "<none>");
  EXPECT_EQ(s.parser.event, "message.delta");
  EXPECT_EQ(s.line(R"(data: {"content":"a"})"), content_chunk("a", true));
  EXPECT_EQ(s.line(""), "<none>");  // the blank line ending the event keeps the name
  EXPECT_EQ(s.line(R"(data: {"content":"b"})"), content_chunk("b"));
  EXPECT_EQ(s.parser.event, "message.delta");

  // A payload's own type wins over the remembered name; a non-string type does not.
  EXPECT_EQ(s.line("event:   reasoning.delta  \r\r"), "<none>");
  // Extra blanks after the colon and the trailing blanks and carriage returns are not part of the
  // name.
  EXPECT_EQ(s.parser.event, "reasoning.delta");
  EXPECT_EQ(s.line(R"(data: {"type":"message.delta","content":"c"})"), content_chunk("c"));
  // Gives a reasoning chunk although the line before was a message: a payload's own type applies
  // to that payload alone and does not replace the remembered name.
  EXPECT_EQ(s.line(R"(data: {"type":7,"content":"r"})"), reasoning_chunk("r"));
  EXPECT_EQ(s.accum.content, "abc");
  EXPECT_EQ(s.accum.reasoning, "r");
  // Pending text joins both kinds in order of arrival, while content and reasoning are kept apart.
  EXPECT_EQ(s.accum.pending_text, "abcr");
  EXPECT_EQ(s.accum.phase, "thinking");

  // Without a name from either place, nothing.
  Stream fresh;
  EXPECT_EQ(fresh.line(R"(data: {"content":"x"})"), "<none>");
  EXPECT_EQ(fresh.accum.content, "");
}

TEST(LmsSse, LinesThatCarryNothingChangeNothing) {
  const std::vector<std::string_view> lines = {
      "",
      "\r",
      "data: [DONE]",
      "data: [DONE]\r",
      "data: not json",
      R"(data: {"type":"message.delta","content":"x")",  // cut off
      R"(data:{"type":"message.delta","content":"x"})",  // no space after the colon
      R"( data: {"type":"message.delta","content":"x"})",
      R"(: keep-alive comment)",
      "id: 5",
      "retry: 100",
      "event:message.delta",  // no space: not an event line
      R"(data: {"type":"message.delta","content":""})",
      R"(data: {"type":"message.delta","content":7})",
      R"(data: {"type":"message.delta"})",
      R"(data: {"type":"Message.Delta","content":"x"})",  // names compare exactly
      R"(data: {"type":"tool_call.start","content":"x"})",
      R"(data: {"content":"x"})",  // no type and no event name yet
      R"(data: [1,2])",
      R"(data: "message.delta")",
      "data: 42",
  };
  for (auto line : lines) {
    SCOPED_TRACE(std::string(line));
    // Each line gets its own stream, so a line that wrongly changes something cannot affect the
    // next case.
    Stream s;
    // One piece is taken in first, so there is a non-empty state to compare with. Its type comes
    // from the payload, which leaves the parser without an event name.
    ASSERT_NE(s.line(R"(data: {"type":"message.delta","content":"a"})"), "<none>");
    // Empties the pending text, so a piece wrongly accepted from the line under test would show up
    // there.
    s.accum.drain_generation_event("lmstudio", "m");
    const std::string before = s.completion();
    // Calls the parser directly to check for a true nullopt rather than the marker that line()
    // returns.
    EXPECT_EQ(s.parser.handle_line(line, s.accum), std::nullopt);
    EXPECT_EQ(s.completion(), before);
    EXPECT_EQ(s.accum.phase, "generating");
    EXPECT_EQ(s.accum.completion_tokens, 1u);
    EXPECT_EQ(s.accum.pending_text, "");
    EXPECT_EQ(s.accum.prompt_progress, 0.0f);
    EXPECT_EQ(s.accum.load_progress, 0.0f);
    // "[DONE]" is among the lines, and it does not count as the end of the chat.
    EXPECT_FALSE(s.accum.finish_reason);
    EXPECT_FALSE(s.parser.event);
  }
}

TEST(LmsSse, InvalidUtf8IsReplacedNotDropped) {
  Stream s;
  // The lone byte E9 becomes U+FFFD and the quote after it survives, so the payload still parses
  // and the piece is sent.
  EXPECT_EQ(s.line("data: {\"type\":\"message.delta\",\"content\":\"caf\xE9\"}"), content_chunk("caf\uFFFD", true));
  // The bad byte sits in a member the chunk does not use, yet it must not cost the end event.
  // Without an output count in the stats, the one counted piece gives the completion figure of 1.
  EXPECT_EQ(s.line("data: {\"type\":\"chat.end\",\"model\":\"\xFF\",\"result\":{\"stats\":{\"input_tokens\":2}}}"),
            final_chunk(1, 2));
  EXPECT_TRUE(s.accum.finished());
}

TEST(LmsSse, APayloadNestedTooDeepIsNotJson) {
  // The nesting makes the whole payload unreadable, including the valid members in front of it:
  // neither the "x" nor the error below is taken.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  Stream s;
  EXPECT_EQ(s.line(R"(data: {"type":"message.delta","content":"x","extra":)" + deep + "}"), "<none>");
  EXPECT_EQ(s.line(R"(data: {"type":"error","error":)" + deep + "}"), "<none>");
  EXPECT_EQ(s.accum.content, "");
  EXPECT_FALSE(s.accum.error);
  // The stream carries on after the refused payloads, and the role is still due because nothing
  // has been sent yet.
  EXPECT_EQ(s.line(R"(data: {"type":"message.delta","content":"ok"})"), content_chunk("ok", true));
}

TEST(LmsSse, ErrorEventsGiveTheErrorEvent) {
  struct Case {
    std::vector<const char*> lines;
    const char* message;  // as escaped in the event
    const char* error;
  };
  // The message comes from error.message, from a top-level "message" or from an error that is
  // itself a string. If none is present, the payload's own JSON serves as the message, as with
  // {"code":3}.
  const Case cases[] = {
      {{R"(data: {"type":"error","error":{"type":"x","message":"model crashed"}})"}, "model crashed", "model crashed"},
      {{"event: error", R"(data: {"message":"no model"})"}, "no model", "no model"},
      {{"event: error", R"(data: {"code":3})"}, R"({\"code\":3})", R"({"code":3})"},
      {{R"(data: {"type":"message.delta","error":"bad"})"}, "bad", "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    Stream s;
    std::string out;
    for (const char* line : c.lines) out += s.line(line);
    // In the two-line cases the event line comes first and yields nothing, so its marker precedes
    // the error event in the joined output.
    EXPECT_EQ(out, std::string(c.lines.size() == 2 ? "<none>" : "") + R"(data: {"error":{"code":502,"message":")" +
                       c.message + R"(","param":null,"type":"upstream_error"}})" + "\n\n");
    EXPECT_EQ(s.accum.error, c.error);
    // An error is recorded separately and does not mark the chat as finished.
    EXPECT_FALSE(s.accum.finished());
  }
}

TEST(LmsSse, ProgressIsAPercentageThatNeverDecreases) {
  struct Step {
    const char* line;
    float prompt;
    float load;
  };
  // The steps share one stream, so each expects the highest value so far. After 0.25 gives 25, 0.2
  // would give 20 and is ignored, as are -3 and the string "90". 40 is above 1 and so is taken as
  // a percentage already. Loading and prompt processing are tracked separately.
  const Step steps[] = {
      {R"(data: {"type":"prompt_processing.start"})", 0, 0},
      {R"(data: {"type":"prompt_processing.progress","progress":0.25})", 25, 0},
      {R"(data: {"type":"prompt_processing.progress","progress":0.2})", 25, 0},
      {R"(data: {"type":"prompt_processing.progress","progress":-3})", 25, 0},
      {R"(data: {"type":"prompt_processing.progress","progress":"90"})", 25, 0},
      {R"(data: {"type":"prompt_processing.progress","progress":40})", 40, 0},
      {R"(data: {"type":"model_load.progress","progress":1})", 40, 100},
      {R"(data: {"type":"prompt_processing.progress","progress":1.0})", 100, 100},
  };
  Stream s;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    EXPECT_EQ(s.line(step.line), "<none>");
    EXPECT_FLOAT_EQ(s.accum.prompt_progress, step.prompt);
    EXPECT_FLOAT_EQ(s.accum.load_progress, step.load);
    EXPECT_EQ(s.accum.phase, "processing");
  }
  Stream ends;
  // The end event means 100 whatever it carries; 0.1 alone would have given 10.
  ends.line(R"(data: {"type":"prompt_processing.end","progress":0.1})");
  ends.line(R"(data: {"type":"model_load.end"})");
  EXPECT_FLOAT_EQ(ends.accum.prompt_progress, 100.0f);
  EXPECT_FLOAT_EQ(ends.accum.load_progress, 100.0f);

  EXPECT_FLOAT_EQ(accum::progress_percent(0.5), 50.0f);
  EXPECT_FLOAT_EQ(accum::progress_percent(50), 50.0f);
  // 1 is the edge between the two readings: up to 1 is a fraction, so 1 means 100, while 1.5 means
  // 1.5 percent.
  EXPECT_FLOAT_EQ(accum::progress_percent(1), 100.0f);
  EXPECT_FLOAT_EQ(accum::progress_percent(1.5), 1.5f);
  EXPECT_FLOAT_EQ(accum::progress_percent(0), 0.0f);
}

TEST(LmsSse, PhaseFollowsTheEventNames) {
  struct Step {
    const char* name;
    const char* phase;
  };
  // One stream runs through all steps, so order matters. The end events of loading, prompt
  // processing and the chat keep the phase they find, which is why chat.end appears once after
  // "generating" and once after "processing".
  const Step steps[] = {
      {"reasoning.start", "thinking"},
      {"reasoning.end", "thinking"},
      {"model_load.progress", "processing"},
      {"reasoning.delta", "thinking"},
      {"message.start", "generating"},
      {"prompt_processing.end", "generating"},
      {"model_load.end", "generating"},
      {"reasoning.end", "thinking"},
      {"message.end", "generating"},
      {"prompt_processing.progress", "processing"},
      {"message.delta", "generating"},
      {"chat.end", "generating"},
      {"prompt_processing.start", "processing"},
      {"chat.end", "processing"},
  };
  Stream s;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    s.line(std::string("data: {\"type\":\"") + step.name + "\"}");
    EXPECT_EQ(s.accum.phase, step.phase);
  }
  // The deltas in the table carry no content, so they move the phase without counting a token.
  EXPECT_EQ(s.accum.completion_tokens, 0u);

  // Start events carrying text count it like deltas.
  Stream starts;
  EXPECT_EQ(starts.line(R"(data: {"type":"reasoning.start","content":"r"})"), reasoning_chunk("r", true));
  EXPECT_EQ(starts.line(R"(data: {"type":"message.start","content":"m"})"), content_chunk("m"));
  EXPECT_EQ(starts.accum.completion_tokens, 2u);
}

TEST(LmsSse, ChatEndTable) {
  struct Case {
    const char* payload;
    std::string chunk;
    float rate;
    std::uint64_t prompt;
  };
  // Each after two counted pieces and a rate of 0.
  const Case cases[] = {
      {R"({"type":"chat.end","result":{"stats":{"input_tokens":12,"total_output_tokens":30,"tokens_per_second":41.5}}})",
       final_chunk(30, 12), 41.5f, 12},
      {R"({"type":"chat.end"})", final_chunk(2, 0), 0, 0},
      {R"({"type":"chat.end","result":null})", final_chunk(2, 0), 0, 0},
      {R"({"type":"chat.end","result":{"stats":[]}})", final_chunk(2, 0), 0, 0},
      {R"({"type":"chat.end","result":{"stats":{"input_tokens":-1,"total_output_tokens":3.0,"tokens_per_second":"9"}}})",
       final_chunk(2, 0), 0, 0},
      {R"({"type":"chat.end","result":{"stats":{"total_output_tokens":0,"tokens_per_second":-2}}})", final_chunk(0, 0),
       -2.0f, 0},
  };
  // A usable figure replaces the counted one, even 0 instead of 2. In the row with -1, 3.0 and
  // "9", none has the right kind: a negative number, a fraction-typed number and a string. There
  // the count of 2, the prompt count of 0 and the rate of 0 stay. A negative rate is still a
  // number and is taken.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Stream s;
    s.line(R"(data: {"type":"reasoning.delta","content":"a"})");
    s.line(R"(data: {"type":"message.delta","content":"b"})");
    EXPECT_EQ(s.line(std::string("data: ") + c.payload), c.chunk);
    EXPECT_EQ(s.accum.finish_reason, "stop");
    EXPECT_FLOAT_EQ(s.accum.tokens_per_sec, c.rate);
    EXPECT_EQ(s.accum.prompt_tokens, c.prompt);
    EXPECT_EQ(s.accum.phase, "generating");
    EXPECT_FALSE(s.accum.response_id);
  }
}

TEST(LmsSse, CompletionFromTheResultOutputWhenNoMessageStreamed) {
  Stream s;
  s.line(R"(data: {"type":"prompt_processing.end"})");
  // Only items with a known type and string content are used: "A" and "B" are joined and "why"
  // becomes the reasoning. The 5, the tool call, the bare string and the untyped item are skipped.
  // Nothing was sent before, so the final chunk has to carry the role.
  EXPECT_EQ(s.line(R"(data: {"type":"chat.end","result":{"response_id":"","output":[)"
                   R"({"type":"reasoning","content":"why"},{"type":"message","content":"A"},)"
                   R"({"type":"message","content":5},{"type":"tool_call","content":"x"},"junk",)"
                   R"({"content":"no type"},{"type":"message","content":"B"}]}})"),
            final_chunk(0, 0, true));
  EXPECT_EQ(s.accum.pending_text, "");  // not previewed
  // The empty response_id is kept as the id and not replaced by a generated one. Text taken from
  // the output is not counted, so the usage stays at 0.
  EXPECT_EQ(s.completion(),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"AB","reasoning_content":"why",)"
            R"("role":"assistant"}}],"created":1700000000,"id":"","model":"m","object":"chat.completion",)"
            R"("usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})");
}

TEST(LmsSse, CompletionWithoutEndOrText) {
  Stream s;
  // With no response_id the id is "chatcmpl-" and the time in nanoseconds since the epoch in
  // hexadecimal: 1700000000500000000 is 17979cfe53f76500.
  EXPECT_EQ(s.completion(),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],)"
            R"("created":1700000000,"id":"chatcmpl-17979cfe53f76500","model":"m","object":"chat.completion",)"
            R"("usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})");
  // A stream cut off before its end: the counted pieces and "stop".
  s.line(R"(data: {"type":"reasoning.delta","content":"t"})");
  s.line(R"(data: {"type":"message.delta","content":"x"})");
  const json c = s.accum.build_chat_completion("m", kNow);
  EXPECT_EQ(c["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(c["usage"]["completion_tokens"], 2);
  EXPECT_EQ(c["choices"][0]["message"]["reasoning_content"], "t");
  // No time is passed here, so the id is not predictable and only its form is checked: the prefix
  // of 9 characters, then lower-case hexadecimal digits.
  const std::string id = s.accum.build_chat_completion("m")["id"];
  EXPECT_EQ(id.rfind("chatcmpl-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos) << id;
}

TEST(LmsSse, PiecesAreEscapedAndChunksAreOpenAiChunks) {
  Stream s;
  // The piece is decoded and then escaped again for the chunk: the control character stays an
  // escape, while é and the emoji pass as plain UTF-8. The blanks and carriage return after the
  // payload do no harm.
  EXPECT_EQ(s.line("data: {\"type\":\"message.delta\",\"content\":\"a\\\"b\\\\c\\nd\\u0001 é 😀\"}  \r"),
            delta("content", R"("a\"b\\c\nd\u0001 é 😀")", true));
  EXPECT_EQ(s.accum.content, "a\"b\\c\nd\x01 é 😀");

  EXPECT_EQ(openai_delta_sse("x", true), reasoning_chunk("x"));
  // Called directly, an empty piece still makes a chunk; it is the line parser that drops empty
  // content.
  EXPECT_EQ(openai_delta_sse("", false), content_chunk(""));
  LmsNativeAccum a;
  a.completion_tokens = 7;
  a.prompt_tokens = 5;
  EXPECT_EQ(openai_final_sse(a), final_chunk(7, 5));  // "stop" when the chat has not ended
  a.finish_reason = "length";
  std::string length_chunk = final_chunk(7, 5);
  // The six characters replaced include both quotes, so the word alone elsewhere would not match.
  length_chunk.replace(length_chunk.find("\"stop\""), 6, "\"length\"");
  EXPECT_EQ(openai_final_sse(a), length_chunk);
}

TEST(LmsSse, EventsSplitAcrossReadsAtEveryPosition) {
  // Mixes both line endings, payloads named by their event line and by their own type, and a
  // "[DONE]" ahead of the real end, which must not stop the reading.
  const std::string body =
      ": ping\r\n"
      "event: prompt_processing.progress\r\n"
      "data: {\"progress\":0.5}\r\n"
      "\r\n"
      "event: message.delta\n"
      "data: {\"type\":\"message.delta\",\"content\":\"Hé\"}\n"
      "\n"
      "data: {\"content\":\"llo\"}\n"
      "\n"
      "data: [DONE]\n"
      "event: chat.end\n"
      "data: {\"result\":{\"stats\":{\"input_tokens\":4,\"total_output_tokens\":2}}}";  // no last line feed
  const std::string expected = content_chunk("Hé", true) + content_chunk("llo") + final_chunk(2, 4);
  // Cuts the body into three reads. The first cut takes each byte position, the second moves on
  // from it in steps of 5, so reads can be empty and cuts can fall between CR and LF or inside the
  // two bytes of é.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    for (std::size_t j = i; j <= body.size(); j += 5) {
      LineSplitter split;
      Stream s;
      std::string out;
      auto on_line = [&](std::string_view l) {
        if (auto ev = s.parser.handle_line(l, s.accum)) out += *ev;
      };
      split.feed(std::string_view(body).substr(0, i), on_line);
      split.feed(std::string_view(body).substr(i, j - i), on_line);
      split.feed(std::string_view(body).substr(j), on_line);
      // The last line has no line feed, so finish() has to hand it over; the final chunk depends
      // on it.
      split.finish(on_line);
      ASSERT_EQ(out, expected) << i << "," << j;
      ASSERT_FLOAT_EQ(s.accum.prompt_progress, 50.0f) << i << "," << j;
      ASSERT_EQ(s.accum.content, "Héllo") << i << "," << j;
      ASSERT_EQ(split.pending_bytes(), 0u);
    }
  }
}

TEST(LmsSse, GenerationEventDrainsPendingText) {
  Stream s;
  EXPECT_EQ(s.accum.drain_generation_event("lmstudio", "m"), std::nullopt);
  s.line(R"(data: {"type":"reasoning.delta","content":"think "})");
  s.line(R"(data: {"type":"message.delta","content":"say"})");
  // The phase is that of the latest event, though the drained text holds reasoning as well.
  EXPECT_EQ(s.accum.drain_generation_event("lmstudio", "qwen3"),
            R"({"completion_tokens":2,"delta":"think say","kind":"generation","model":"qwen3",)"
            R"("phase":"generating","provider":"lmstudio"})");
  // Draining empties the pending text, so the same text is not reported twice; the content kept
  // for the completion is untouched.
  EXPECT_EQ(s.accum.drain_generation_event("lmstudio", "qwen3"), std::nullopt);
  EXPECT_EQ(s.accum.content, "say");

  std::string long_text = "ab";
  for (int k = 0; k < 2000; ++k) long_text += "é";  // 4002 bytes
  s.line("data: " + lumivane::json::dump(json{{"type", "message.delta"}, {"content", long_text}}));
  const json ev = json::parse(*s.accum.drain_generation_event("p", "m"));
  // Only the tail of a long text is reported. Here the 2 bytes of "ab" go and the 4000 bytes of é
  // remain, so the cut falls between whole characters.
  EXPECT_EQ(ev["delta"].get<std::string>(), long_text.substr(2));
}

}  // namespace
}  // namespace lumivane::adapters::lmstudio::native_sse
