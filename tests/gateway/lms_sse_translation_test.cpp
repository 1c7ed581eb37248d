/*
 * Feeds single server-sent event lines to a line parser and its accumulator and checks what comes
 * back: an OpenAI-style chunk or nothing. The parser remembers the last event name, while the
 * accumulator gathers text, counts, phase and progress, from which the chunks, the final
 * completion and the generation events are built. Most tests work on these two alone, with a fixed
 * time for the completion. Later ones go on to the activity record, where the accumulated values
 * are merged at a given time, and to the shared state, where a cadence on a manual clock decides
 * when events are broadcast.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/settings.hpp"
#include "gateway/publication_fixture.hpp"
#include "json/writer.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "server/lms_native_sse.hpp"
#include "server/lms_native_sse_accum.hpp"
#include "server/ollama_native_ndjson.hpp"
#include "server/ollama_native_ndjson_accum.hpp"
#include "state/activity.hpp"
#include "state/inference.hpp"

namespace lumivane::server::lms_native_sse {
namespace {

using accum::LmsNativeAccum;
using accum::LmsSseLineParser;
using nlohmann::json;
using std::chrono::system_clock;

// 2023-11-14T22:13:20.5Z
const system_clock::time_point kNow = system_clock::time_point(std::chrono::nanoseconds(1700000000500000000LL));

// The piece must arrive as a finished JSON string, quotes and escapes included, because it is
// pasted in unchanged. The comparison is byte for byte, so key order and the closing blank line
// count too.
std::string delta(std::string_view field, std::string_view escaped_piece) {
  return std::string(R"(data: {"choices":[{"delta":{")") + std::string(field) + R"(":)" + std::string(escaped_piece) +
         R"(},"finish_reason":null,"index":0}],"object":"chat.completion.chunk"})" + "\n\n";
}
// Adds the quotes but escapes nothing, so it suits only text that JSON writes unchanged. Text with
// quotes, backslashes or control characters has to go through delta() already escaped.
std::string content_chunk(std::string_view piece) { return delta("content", "\"" + std::string(piece) + "\""); }
std::string reasoning_chunk(std::string_view piece) {
  return delta("reasoning_content", "\"" + std::string(piece) + "\"");
}
// The total is computed here rather than passed in: final_chunk(1, 3) expects a total_tokens of 4.
std::string final_chunk(int completion, int prompt) {
  return std::string(R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],)"
                     R"("object":"chat.completion.chunk","usage":{"completion_tokens":)") +
         std::to_string(completion) + R"(,"prompt_tokens":)" + std::to_string(prompt) + R"(,"total_tokens":)" +
         std::to_string(completion + prompt) + "}}\n\n";
}

// One stream: a parser and its accumulator, fed line by line.
struct Stream {
  // Keeps the event name from one line to the next, so all lines of a stream must go through the
  // same parser, in order.
  LmsSseLineParser parser;
  LmsNativeAccum accum;

  std::string line(std::string_view l) { return parser.handle_line(l, accum).value_or("<none>"); }
  // Passes the fixed kNow, which makes "created" and an id generated from the time repeatable.
  std::string completion(std::string_view model = "m") const {
    return lumivane::json::dump(accum.build_chat_completion(model, kNow));
  }
};

// Follows one answer from prompt progress through a single piece to the end, checking the
// accumulator after each line because later results build on it.
TEST(LmsSse, PlainAnswerGivesDeltaFinalChunkAndCompletion) {
  Stream s;
  EXPECT_EQ(s.line(R"(data: {"type":"prompt_processing.progress","progress":0.5})"), "<none>");
  EXPECT_EQ(s.accum.phase, "processing");
  EXPECT_FLOAT_EQ(s.accum.prompt_progress, 50.0f);

  EXPECT_EQ(s.line(R"(data: {"type":"message.delta","content":"Hi"})"), content_chunk("Hi"));
  EXPECT_EQ(s.accum.phase, "generating");
  EXPECT_EQ(s.accum.completion_tokens, 1u);
  // The piece is held twice: in the content for the completion, and here until a generation event
  // drains it.
  EXPECT_EQ(s.accum.pending_text, "Hi");

  // The output repeats the message with different text. The completion below still says "Hi",
  // which shows that streamed text takes precedence over the result's own.
  EXPECT_EQ(s.line(R"(data: {"type":"chat.end","result":{"response_id":"resp_9","output":)"
                   R"([{"type":"message","content":"ignored: text already streamed"}],)"
                   R"("stats":{"input_tokens":3,"total_output_tokens":1,"tokens_per_second":12}}})"),
            final_chunk(1, 3));
  EXPECT_EQ(s.accum.phase, "generating");  // the end leaves the phase
  EXPECT_FLOAT_EQ(s.accum.tokens_per_sec, 12.0f);
  // "created" is kNow in whole seconds, its half second dropped, and the id is the response_id
  // that came with chat.end.
  EXPECT_EQ(s.completion("qwen3"),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi","role":"assistant"}}],)"
            R"("created":1700000000,"id":"resp_9","model":"qwen3","object":"chat.completion",)"
            R"("usage":{"completion_tokens":1,"prompt_tokens":3,"total_tokens":4}})");
}

TEST(LmsSse, EventLineNamesPayloadsWithoutType) {
  Stream s;
  EXPECT_EQ(s.line("event: message.delta"), "<none>");
  EXPECT_EQ(s.parser.event, "message.delta");
  EXPECT_EQ(s.line(R"(data: {"content":"a"})"), content_chunk("a"));
  EXPECT_EQ(s.line(""), "<none>");  // the blank line ending the event keeps the name
  EXPECT_EQ(s.line(R"(data: {"content":"b"})"), content_chunk("b"));
  EXPECT_EQ(s.parser.event, "message.delta");

  // A payload's own type wins over the remembered name; a non-string type does not.
  EXPECT_EQ(s.line("event:   reasoning.delta  \r\r"), "<none>");
  // Spaces around the name and both trailing carriage returns are gone; otherwise the exact name
  // comparison would fail on the payloads that follow.
  EXPECT_EQ(s.parser.event, "reasoning.delta");
  EXPECT_EQ(s.line(R"(data: {"type":"message.delta","content":"c"})"), content_chunk("c"));
  // The type is a number, so the remembered reasoning.delta decides and the piece counts as
  // reasoning.
  EXPECT_EQ(s.line(R"(data: {"type":7,"content":"r"})"), reasoning_chunk("r"));
  EXPECT_EQ(s.accum.content, "abc");
  EXPECT_EQ(s.accum.reasoning, "r");
  // Pending text mixes answer and reasoning in order of arrival, while content and reasoning above
  // are kept apart.
  EXPECT_EQ(s.accum.pending_text, "abcr");
  EXPECT_EQ(s.accum.phase, "thinking");

  // Without a name from either place, nothing.
  Stream fresh;
  // Same shape of payload as the ones accepted above; only the missing event name makes it yield
  // nothing.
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
      R"(data: {"type":"error","error":{"message":"model crashed"}})",
      R"(data: {"type":"tool_call.start","content":"x"})",
      R"(data: {"content":"x"})",  // no type and no event name yet
      R"(data: [1,2])",
      R"(data: "message.delta")",
      "data: 42",
  };
  for (auto line : lines) {
    SCOPED_TRACE(std::string(line));
    // A new stream for each line, so that one line's effect cannot hide or cause another's.
    Stream s;
    // Gives the stream some state that a bad line could disturb. The payload carries its own type,
    // so the parser still has no event name.
    ASSERT_NE(s.line(R"(data: {"type":"message.delta","content":"a"})"), "<none>");
    // Empties the pending text, so anything found there afterwards must have come from the line
    // under test.
    s.accum.drain_generation_event("lmstudio", "m");
    const std::string before = s.completion();
    // Compares with nullopt itself instead of going through line(), so an empty chunk would not
    // pass as no chunk.
    EXPECT_EQ(s.parser.handle_line(line, s.accum), std::nullopt);
    EXPECT_EQ(s.completion(), before);
    EXPECT_EQ(s.accum.phase, "generating");
    EXPECT_EQ(s.accum.completion_tokens, 1u);
    EXPECT_EQ(s.accum.pending_text, "");
    EXPECT_EQ(s.accum.prompt_progress, 0.0f);
    EXPECT_EQ(s.accum.load_progress, 0.0f);
    EXPECT_FALSE(s.accum.finish_reason);
    // Holds for "event:message.delta" too: without the space after the colon, the name is not
    // remembered.
    EXPECT_FALSE(s.parser.event);
  }
}

TEST(LmsSse, ProgressIsAPercentageThatNeverDecreases) {
  struct Step {
    const char* line;
    // Both figures are the state after the line, not the line's own value. Prompt and load
    // progress are tracked separately, so a step may move one and must leave the other.
    float prompt;
    float load;
  };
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
  // An end event means 100 percent whatever progress it carries; the 0.1 here is ignored.
  ends.line(R"(data: {"type":"prompt_processing.end","progress":0.1})");
  ends.line(R"(data: {"type":"model_load.end"})");
  EXPECT_FLOAT_EQ(ends.accum.prompt_progress, 100.0f);
  EXPECT_FLOAT_EQ(ends.accum.load_progress, 100.0f);

  EXPECT_FLOAT_EQ(accum::progress_percent(0.5), 50.0f);
  EXPECT_FLOAT_EQ(accum::progress_percent(50), 50.0f);
  // The boundary: values up to 1 are fractions, so 1 gives 100, while 1.5 is already a percentage
  // and stays 1.5.
  EXPECT_FLOAT_EQ(accum::progress_percent(1), 100.0f);
  EXPECT_FLOAT_EQ(accum::progress_percent(1.5), 1.5f);
  EXPECT_FLOAT_EQ(accum::progress_percent(0), 0.0f);
}

// Order matters in this table, as some events keep the phase they find. The end of prompt
// processing or model loading leaves "generating" in place, and chat.end appears twice to show
// that it keeps either phase.
TEST(LmsSse, PhaseFollowsTheEventNames) {
  struct Step {
    const char* name;
    const char* phase;
  };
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
    // The payload has a type and no content, so the phase moves without a piece being counted, as
    // the zero after the loop confirms.
    s.line(std::string("data: {\"type\":\"") + step.name + "\"}");
    EXPECT_EQ(s.accum.phase, step.phase);
  }
  EXPECT_EQ(s.accum.completion_tokens, 0u);

  // Start events carrying text count it like deltas.
  Stream starts;
  EXPECT_EQ(starts.line(R"(data: {"type":"reasoning.start","content":"r"})"), reasoning_chunk("r"));
  EXPECT_EQ(starts.line(R"(data: {"type":"message.start","content":"m"})"), content_chunk("m"));
  EXPECT_EQ(starts.accum.completion_tokens, 2u);
}

// Shows which statistics replace the stream's own count. An integer of 0 or more does, so 0
// overrides the two pieces counted; a missing figure, or one written as 3.0, leaves the count at
// 2. An input count of -1 leaves the prompt at 0, and a rate must be a number but may be negative.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Stream s;
    // One reasoning piece and one message piece: both count as completion tokens, which gives the
    // 2 that the cases fall back on.
    s.line(R"(data: {"type":"reasoning.delta","content":"a"})");
    s.line(R"(data: {"type":"message.delta","content":"b"})");
    EXPECT_EQ(s.line(std::string("data: ") + c.payload), c.chunk);
    EXPECT_EQ(s.accum.finish_reason, "stop");
    EXPECT_FLOAT_EQ(s.accum.tokens_per_sec, c.rate);
    EXPECT_EQ(s.accum.prompt_tokens, c.prompt);
    EXPECT_EQ(s.accum.phase, "generating");
    // None of the payloads has a response_id, so the field must stay unset rather than become an
    // empty string.
    EXPECT_FALSE(s.accum.response_id);
  }
}

TEST(LmsSse, CompletionFromTheResultOutputWhenNoMessageStreamed) {
  Stream s;
  s.line(R"(data: {"type":"prompt_processing.end"})");
  // With nothing streamed, the output supplies the text: "A" and "B" are joined in order and "why"
  // becomes the reasoning. Items with non-string content, another type, no type, or that are not
  // objects are skipped. The token count stays 0 because these texts are not streamed pieces.
  EXPECT_EQ(s.line(R"(data: {"type":"chat.end","result":{"response_id":"","output":[)"
                   R"({"type":"reasoning","content":"why"},{"type":"message","content":"A"},)"
                   R"({"type":"message","content":5},{"type":"tool_call","content":"x"},"junk",)"
                   R"({"content":"no type"},{"type":"message","content":"B"}]}})"),
            final_chunk(0, 0));
  EXPECT_EQ(s.accum.pending_text, "");  // not previewed
  // The empty response_id is used as it came; an id is generated only when none was given, as the
  // next test shows.
  EXPECT_EQ(s.completion(),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"AB","reasoning_content":"why",)"
            R"("role":"assistant"}}],"created":1700000000,"id":"","model":"m","object":"chat.completion",)"
            R"("usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})");
}

TEST(LmsSse, CompletionWithoutEndOrText) {
  Stream s;
  // The id is built from the time: the hex digits are kNow in nanoseconds, 1700000000500000000.
  EXPECT_EQ(s.completion(),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],)"
            R"("created":1700000000,"id":"chatcmpl-17979cfe53f76500","model":"m","object":"chat.completion",)"
            R"("usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})");
  // A stream cut off before its end: the counted pieces and "stop".
  s.line(R"(data: {"type":"reasoning.delta","content":"t"})");
  s.line(R"(data: {"type":"message.delta","content":"x"})");
  const json c = s.accum.build_chat_completion("m", kNow);
  EXPECT_EQ(c["choices"][0]["finish_reason"], "stop");
  // The reasoning piece counts as well as the message piece, hence 2.
  EXPECT_EQ(c["usage"]["completion_tokens"], 2);
  EXPECT_EQ(c["choices"][0]["message"]["reasoning_content"], "t");
  // Without a time argument the id cannot be known in advance, so only its form is checked: the
  // prefix, then lowercase hex digits from position 9, the prefix's length.
  const std::string id = s.accum.build_chat_completion("m")["id"];
  EXPECT_EQ(id.rfind("chatcmpl-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 9), std::string::npos) << id;
}

TEST(LmsSse, PiecesAreEscapedAndChunksMatchTheOllamaTranslation) {
  Stream s;
  // The payload is decoded and written again: quote, backslash, line feed and control character
  // come out escaped, while é and the emoji stay as raw UTF-8. The spaces and carriage return
  // after the closing brace do no harm.
  EXPECT_EQ(s.line("data: {\"type\":\"message.delta\",\"content\":\"a\\\"b\\\\c\\nd\\u0001 é 😀\"}  \r"),
            delta("content", R"("a\"b\\c\nd\u0001 é 😀")"));
  EXPECT_EQ(s.accum.content, "a\"b\\c\nd\x01 é 😀");

  EXPECT_EQ(openai_delta_sse("x", true), ollama_native_ndjson::openai_delta_sse("x", true));
  // The builder itself makes a chunk for an empty piece; it is the line parser that drops empty
  // content before getting here.
  EXPECT_EQ(openai_delta_sse("", false), content_chunk(""));
  // Filled by hand, without a stream, so the final chunk depends on just these fields.
  LmsNativeAccum a;
  a.completion_tokens = 7;
  a.prompt_tokens = 5;
  EXPECT_EQ(openai_final_sse(a), final_chunk(7, 5));  // "stop" when the chat has not ended
  a.finish_reason = "length";
  ollama_native_ndjson::accum::OllamaAccum o;
  o.completion_tokens = 7;
  o.prompt_tokens = 5;
  o.finish_reason = "length";
  // Both accumulators hold the same counts and reason, so the two translations must agree byte for
  // byte.
  EXPECT_EQ(openai_final_sse(a), ollama_native_ndjson::openai_final_sse(o));
}

// Cuts one body into three reads at many pairs of positions, including inside the two-byte é and
// between a carriage return and its line feed. The body also mixes line endings and payloads with
// and without a type.
TEST(LmsSse, EventsSplitAcrossReadsAtEveryPosition) {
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
  // Progress and [DONE] add nothing. "llo" has no type and uses the remembered message.delta, and
  // the last payload gets its meaning from the event: chat.end line.
  const std::string expected = content_chunk("Hé") + content_chunk("llo") + final_chunk(2, 4);
  // Runs up to and including the body's size, so the first read may be empty or the whole body; j
  // starting at i makes the middle read empty as well. The step of 5 for j keeps the number of
  // pairs down.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    for (std::size_t j = i; j <= body.size(); j += 5) {
      // Splitter and stream both carry state between lines, so each pair of cuts needs new ones.
      LineSplitter split;
      Stream s;
      std::string out;
      auto on_line = [&](std::string_view l) {
        if (auto ev = s.parser.handle_line(l, s.accum)) out += *ev;
      };
      split.feed(std::string_view(body).substr(0, i), on_line);
      split.feed(std::string_view(body).substr(i, j - i), on_line);
      split.feed(std::string_view(body).substr(j), on_line);
      // Hands over the last line, which has no line feed to end it. Without this call the final
      // chunk would be missing.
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
  // With no text pending there is no event at all, rather than one with an empty delta.
  EXPECT_EQ(s.accum.drain_generation_event("lmstudio", "m"), std::nullopt);
  s.line(R"(data: {"type":"reasoning.delta","content":"think "})");
  s.line(R"(data: {"type":"message.delta","content":"say"})");
  // One event carries both pieces joined, under the phase of the latest one.
  EXPECT_EQ(s.accum.drain_generation_event("lmstudio", "qwen3"),
            R"({"completion_tokens":2,"delta":"think say","kind":"generation","model":"qwen3",)"
            R"("phase":"generating","provider":"lmstudio"})");
  // The drain above took the text, so the same piece is not announced twice. The content kept for
  // the completion is untouched.
  EXPECT_EQ(s.accum.drain_generation_event("lmstudio", "qwen3"), std::nullopt);
  EXPECT_EQ(s.accum.content, "say");

  std::string long_text = "ab";
  for (int k = 0; k < 2000; ++k) long_text += "é";  // 4002 bytes
  s.line("data: " + lumivane::json::dump(json{{"type", "message.delta"}, {"content", long_text}}));
  const json ev = json::parse(*s.accum.drain_generation_event("p", "m"));
  // An over-long delta keeps its end: of the 4002 bytes the two oldest, "ab", are dropped and 4000
  // remain, with no é cut in half.
  EXPECT_EQ(ev["delta"].get<std::string>(), long_text.substr(2));
}

TEST(LmsSse, ActivityRateFromWallClockUntilTheProvidersFigure) {
  using std::chrono::milliseconds;
  // Starts with values already set, so the checks can tell what a merge overwrites from what it
  // leaves alone.
  state::InferenceActivity act;
  act.phase = "processing";
  act.prompt_tokens = 11;
  act.tokens_per_sec = 3;
  act.progress_percent = 40;

  Stream s;
  s.line(R"(data: {"type":"prompt_processing.progress","progress":0.25})");
  accum::apply_lms_inference_progress(act, s.accum, kNow);
  EXPECT_EQ(act.phase, "processing");
  EXPECT_FALSE(act.first_token_at);
  EXPECT_EQ(act.completion_tokens, 0u);
  EXPECT_EQ(act.prompt_tokens, 11u);             // 0 does not overwrite
  EXPECT_FLOAT_EQ(act.progress_percent, 40.0f);  // 25 is below
  EXPECT_FLOAT_EQ(act.tokens_per_sec, 3.0f);     // no piece yet: kept

  s.line(R"(data: {"type":"model_load.progress","progress":0.9})");
  s.line(R"(data: {"type":"message.delta","content":"a"})");
  accum::apply_lms_inference_progress(act, s.accum, kNow);
  EXPECT_EQ(act.phase, "generating");
  // The first piece sets the start time from the time passed in, written as text with
  // milliseconds. Later rates are computed from this text.
  EXPECT_EQ(act.first_token_at, "2023-11-14T22:13:20.500+00:00");
  EXPECT_EQ(act.completion_tokens, 1u);
  // The load progress of 90 beats the 40 kept so far, though the prompt progress is still 25.
  EXPECT_FLOAT_EQ(act.progress_percent, 90.0f);
  EXPECT_FLOAT_EQ(act.tokens_per_sec, 3.0f);  // 0 s since the first piece

  // Time since the first piece and the rate expected then. 3.0 means the old rate was kept, as
  // happens below 50 ms.
  struct Case {
    milliseconds after;
    float rate;
  };
  const Case cases[] = {
      {milliseconds(30), 3.0f},                               // too early to tell
      {milliseconds(49), 3.0f},  {milliseconds(-500), 3.0f},  // clock stepped back: counts as 0
      {milliseconds(50), 40.0f},                              // 2 pieces / 0.05 s
      {milliseconds(400), 5.0f},
  };
  // A second piece makes the count 2, so 400 ms gives 2 / 0.4 s = 5 per second.
  s.line(R"(data: {"type":"message.delta","content":"b"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    // Put back before each case; otherwise a rate computed by one would look like a kept rate in
    // the next.
    act.tokens_per_sec = 3.0f;
    accum::apply_lms_inference_progress(act, s.accum, kNow + c.after);
    EXPECT_FLOAT_EQ(act.tokens_per_sec, c.rate);
    EXPECT_EQ(act.first_token_at, "2023-11-14T22:13:20.500+00:00");  // set once
  }

  s.line(
      R"(data: {"type":"chat.end","result":{"stats":{"input_tokens":12,"total_output_tokens":30,"tokens_per_second":41.5}}})");
  // Ten seconds on, the wall clock would give 30 / 10 s = 3 per second; the provider's 41.5 is
  // used instead.
  accum::apply_lms_inference_progress(act, s.accum, kNow + std::chrono::seconds(10));
  EXPECT_FLOAT_EQ(act.tokens_per_sec, 41.5f);
  EXPECT_EQ(act.completion_tokens, 30u);
  EXPECT_EQ(act.prompt_tokens, 12u);

  // An unreadable start time computes no rate.
  state::InferenceActivity odd;
  odd.first_token_at = "soon";
  LmsNativeAccum pieces;
  // Four pieces would be enough for a rate, so the 0 below is due to the start time alone.
  pieces.completion_tokens = 4;
  accum::apply_lms_inference_progress(odd, pieces, kNow);
  EXPECT_FLOAT_EQ(odd.tokens_per_sec, 0.0f);
}

// One relay round on a real shared state: each line updates the activity under the write lock,
// then a throttled generation event and the merged status go out on the broadcast channel.
class LmsStreamPublication : public lumivane::server::testing::PublicationTest {};

// State, id and line are taken by value so the coroutine owns them across its suspensions. Cadence
// and stream are references because they carry over from line to line, and must outlive the call;
// the test blocks until it is done.
boost::asio::awaitable<void> relay_line(state::SharedState state, std::string id, sse_accum::PublishCadence& cadence,
                                        Stream& stream, std::string line) {
  // The returned chunk is dropped, as only the accumulator matters here. Parsing comes first so
  // that the record and the event below already include this line.
  stream.parser.handle_line(line, stream.accum);
  co_await accum::record_lms_inference_progress(state, id, stream.accum);
  co_await accum::publish_lms_progress_if_due(state, cadence, stream.accum, "lmstudio", "qwen3");
}

TEST_F(LmsStreamPublication, ActivityFollowsEveryLineEventsAreThrottled) {
  const std::string id =
      rt_.block_on(state::inference::mark_inference_start(state_, "lmstudio", "qwen3", "processing"));
  // Subscribed after the inference was marked as started, so the messages counted below come from
  // the relay rounds.
  auto rx = state_->status_tx.subscribe();
  runtime::ManualClock clock;
  // Shared by all rounds, since it has to remember the last publication. On the manual clock, time
  // between rounds passes only through advance().
  sse_accum::PublishCadence cadence(clock);
  Stream stream;

  rt_.block_on(relay_line(state_, id, cadence, stream, R"(data: {"type":"reasoning.delta","content":"Hm"})"));
  auto first = received(rx);
  ASSERT_EQ(first.size(), 2u);  // the event, then the merged status
  EXPECT_EQ(
      lumivane::json::dump(first[0]),
      R"({"completion_tokens":1,"delta":"Hm","kind":"generation","model":"qwen3","phase":"thinking","provider":"lmstudio"})");
  // The status message has no generation kind; value() returns the empty string when the key is
  // absent.
  EXPECT_NE(first[1].value("kind", ""), "generation");

  clock.advance(std::chrono::milliseconds(50));
  rt_.block_on(relay_line(state_, id, cadence, stream, R"(data: {"type":"message.delta","content":"Yes"})"));
  rt_.block_on(relay_line(
      state_, id, cadence, stream,
      R"(data: {"type":"chat.end","result":{"stats":{"input_tokens":3,"total_output_tokens":2,"tokens_per_second":8}}})"));
  // Only 50 ms have passed since the first event, so both rounds stay silent. The block below
  // shows that the activity was updated all the same.
  EXPECT_TRUE(received(rx).empty());
  {
    // The inner block releases the read access at its end, before the next round needs the write
    // lock on the same map.
    auto map = rt_.block_on(state_->inferences.read());
    const auto& act = map->at(id);
    EXPECT_EQ(act.phase, "generating");
    EXPECT_EQ(act.completion_tokens, 2u);
    EXPECT_EQ(act.prompt_tokens, 3u);
    EXPECT_FLOAT_EQ(act.tokens_per_sec, 8.0f);
    EXPECT_TRUE(act.first_token_at);
  }
  clock.advance(std::chrono::milliseconds(50));
  // 100 ms after the first event, publishing is due again. An empty line is enough to trigger it,
  // and the event brings "Yes", held since the silent rounds.
  rt_.block_on(relay_line(state_, id, cadence, stream, ""));
  auto later = received(rx);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(
      lumivane::json::dump(later[0]),
      R"({"completion_tokens":2,"delta":"Yes","kind":"generation","model":"qwen3","phase":"generating","provider":"lmstudio"})");

  // A request that already ended: nothing changes, nothing fails.
  rt_.block_on(accum::record_lms_inference_progress(state_, "gone", stream.accum));
  // Still the one inference started above: the unknown id was not added to the map.
  EXPECT_EQ(rt_.block_on(state_->inferences.read())->size(), 1u);
}

}  // namespace
}  // namespace lumivane::server::lms_native_sse
