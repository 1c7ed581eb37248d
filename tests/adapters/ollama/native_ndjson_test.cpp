/*
 * Checks the accumulator that turns Ollama's newline-delimited JSON answer into OpenAI stream
 * events. Bytes go through a line splitter, each line goes to process_line, and that returns the
 * event text to send or nothing. Meanwhile the accumulator keeps the text, tool calls, token
 * counts, progress, phase and rate, from which the complete answer and the generation events are
 * built later. Most tests feed lines in stream order and compare exact event text, because the
 * role is announced once and later lines build on earlier state. The helpers at the top build the
 * expected events, and a fixed time makes the finished answer repeatable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/ollama/native_ndjson.hpp"
#include "adapters/ollama/native_ndjson_accum.hpp"
#include "adapters/ollama/tools.hpp"
#include "config/settings.hpp"
#include "json/writer.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/time.hpp"

namespace lumivane::adapters::ollama::native_ndjson {
namespace {

using accum::OllamaAccum;
using nlohmann::json;
using std::chrono::system_clock;

// 2023-11-14T22:13:20.5Z
const system_clock::time_point kNow = system_clock::time_point(std::chrono::nanoseconds(1700000000500000000LL));

// `first`: the first chunk of a stream, whose delta also announces the role.
std::string delta(std::string_view field, std::string_view escaped_piece, bool first = false) {
  // The piece must already be a complete JSON value with its quotes, as it is pasted in unchanged.
  // The role is put after the field because keys are written in byte order and both "content" and
  // "reasoning_content" sort before "role". A field that sorts later would need the opposite
  // order.
  return std::string(R"(data: {"choices":[{"delta":{")") + std::string(field) + R"(":)" + std::string(escaped_piece) +
         (first ? R"(,"role":"assistant")" : "") +
         R"(},"finish_reason":null,"index":0}],"object":"chat.completion.chunk"})" + "\n\n";
}
std::string content_chunk(std::string_view piece, bool first = false) {
  // Adds the quotes but escapes nothing, so a piece with a quote, backslash or control character
  // has to be escaped by the caller.
  return delta("content", "\"" + std::string(piece) + "\"", first);
}
std::string thinking_chunk(std::string_view piece, bool first = false) {
  // Thinking text reaches the client under another key than in the native line: "thinking" comes
  // out as "reasoning_content".
  return delta("reasoning_content", "\"" + std::string(piece) + "\"", first);
}
std::string final_chunk(std::string_view reason, int completion, int prompt, bool first = false) {
  // The delta is empty unless no chunk came before. Then the final chunk has to announce the role
  // itself. The total is computed from the two counts, so a row cannot state a sum that does not
  // fit.
  return std::string(R"(data: {"choices":[{"delta":)") + (first ? R"({"role":"assistant"})" : "{}") +
         R"(,"finish_reason":")" + std::string(reason) +
         R"(","index":0}],"object":"chat.completion.chunk","usage":{"completion_tokens":)" +
         std::to_string(completion) + R"(,"prompt_tokens":)" + std::to_string(prompt) + R"(,"total_tokens":)" +
         std::to_string(completion + prompt) + "}}\n\n";
}

// Replaces a missing event with a marker that cannot be mistaken for event text, so one string
// comparison covers both outcomes and a failure prints readably.
std::string out_of(OllamaAccum& a, std::string_view line) { return a.process_line(line).value_or("<none>"); }

std::string completion(const OllamaAccum& a, std::string_view model = "m") {
  // With the fixed time the result is fully determined: "created" is its whole seconds,
  // 1700000000, and the id is its nanosecond count in hex, 17979cfe53f76500.
  return lumivane::json::dump(a.build_chat_completion(model, kNow));
}

TEST(OllamaNdjson, PlainAnswerGivesDeltasFinalChunkRateAndCompletion) {
  OllamaAccum a;
  // The first chunk announces the role (exact text).
  EXPECT_EQ(out_of(a, R"({"model":"llama3","message":{"role":"assistant","content":"Hel"},"done":false})"),
            R"(data: {"choices":[{"delta":{"content":"Hel","role":"assistant"},"finish_reason":null,"index":0}],)"
            R"("object":"chat.completion.chunk"})"
            "\n\n");
  EXPECT_EQ(a.phase, "generating");
  EXPECT_EQ(out_of(a, R"({"message":{"role":"assistant","content":"lo"},"done":false})"), content_chunk("lo"));
  // Until the provider reports a count, each piece of text counts as one token: "Hel" and "lo"
  // make 2.
  EXPECT_EQ(a.completion_tokens, 2u);
  EXPECT_EQ(out_of(a, R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop",)"
                      R"("prompt_eval_count":5,"eval_count":2,"eval_duration":100000000})"),
            R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"object":"chat.completion.chunk",)"
            R"("usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7}})"
            "\n\n");
  // The final line's own figures give the rate: 2 tokens in 100000000 ns, or 0.1 s, are 20 per
  // second.
  EXPECT_FLOAT_EQ(a.tokens_per_sec, 20.0f);
  EXPECT_EQ(a.phase, "generating");
  EXPECT_EQ(completion(a, "llama3:8b"),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant"}}],)"
            R"("created":1700000000,"id":"chatcmpl-17979cfe53f76500","model":"llama3:8b","object":"chat.completion",)"
            R"("usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7}})");
}

TEST(OllamaNdjson, LinesThatCarryNothingChangeNothing) {
  // Each line alone, after one content line that set the phase and counts.
  const std::vector<std::string_view> lines = {
      "",
      "   \t\r",
      "not json",
      R"({"message":{"content":"x")",  // cut off
      R"({"message":{"content":""}})",
      R"({"message":{"content":"","thinking":""}})",
      R"({"message":{"content":5,"thinking":null,"tool_calls":[]}})",
      R"({"message":"text"})",
      R"({"done":"true","done_reason":"length"})",
      R"({"done":1})",
      R"({"prompt_eval_completed":-1,"prompt_eval_total":4})",
      R"({"prompt_eval_completed":3,"prompt_eval_total":0})",
      R"({"model_load_completed":1.5,"model_load_total":4})",
      "[1,2]",
      "42",
  };
  for (auto line : lines) {
    SCOPED_TRACE(std::string(line));
    OllamaAccum a;
    ASSERT_TRUE(a.process_line(R"({"message":{"content":"a"},"created_at":"2024-01-01T00:00:00Z"})"));
    // Empties the pending text left by the first line. Otherwise the check further down would find
    // "a" there and could not tell whether the tested line had added something.
    a.drain_generation_event("ollama", "m");
    // A snapshot of the complete answer, taken with the same fixed time as the later one, so a
    // difference can come from the tested line alone.
    const auto before = a.build_chat_completion("m", kNow);
    EXPECT_EQ(a.process_line(line), std::nullopt);
    EXPECT_EQ(a.build_chat_completion("m", kNow), before);
    EXPECT_EQ(a.phase, "generating");
    EXPECT_EQ(a.completion_tokens, 1u);
    EXPECT_EQ(a.prompt_progress, 0.0f);
    EXPECT_EQ(a.load_progress, 0.0f);
    EXPECT_EQ(a.created_count, 1u);
    EXPECT_EQ(a.pending_text, "");
    // Matters for the row with "done":"true": a string is not the boolean, so neither the end of
    // the stream nor its "length" reason may be taken from it.
    EXPECT_FALSE(a.finish_reason);
  }
}

TEST(OllamaNdjson, OneLineYieldsThinkingContentToolCallsAndFinalInOrder) {
  OllamaAccum a;
  // One line can carry everything at once, and its events are joined in a fixed order: thinking,
  // content, tool calls, final. The role is on the first of them alone. The final chunk must come
  // last because it closes the answer, and its reason is "tool_calls" because the calls on the
  // same line have been taken in by then.
  const auto out = out_of(a, R"({"message":{"thinking":"hm","content":"ok","tool_calls":)"
                             R"([{"id":"c1","function":{"name":"f","arguments":{}}}]},)"
                             R"("done":true,"eval_count":9})");
  EXPECT_EQ(out, thinking_chunk("hm", true) + content_chunk("ok") +
                     R"(data: {"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"{}","name":"f"},)"
                     R"("id":"c1","index":0,"type":"function"}]},"finish_reason":null,"index":0}],)"
                     R"("object":"chat.completion.chunk"})"
                     "\n\n" +
                     final_chunk("tool_calls", 9, 0));
  EXPECT_EQ(a.reasoning, "hm");
  EXPECT_EQ(a.content, "ok");
  // Thinking and content share one pending buffer in the order they were sent, while the full
  // texts are kept apart.
  EXPECT_EQ(a.pending_text, "hmok");
  EXPECT_EQ(a.completion_tokens, 9u);  // replaced by the provider's count
  EXPECT_TRUE(a.saw_reasoning);
}

TEST(OllamaNdjson, FinalLineWithContentSendsContentThenFinal) {
  OllamaAccum a;
  // Without an eval_count the final chunk reports the number of pieces, which includes the one on
  // this same line, hence 1.
  EXPECT_EQ(out_of(a, R"({"message":{"content":"Hi"},"done":true})"),
            content_chunk("Hi", true) + final_chunk("stop", 1, 0));
  EXPECT_EQ(a.tokens_per_sec, 0.0f);  // the final line's text does not start the rate
  EXPECT_FALSE(a.first_created_at);
}

TEST(OllamaNdjson, PiecesAreEscapedAndKeptExactly) {
  OllamaAccum a;
  EXPECT_EQ(out_of(a, R"({"message":{"content":"a\"b\\c\nd\u0001 é 😀"}})"),
            delta("content", R"("a\"b\\c\nd\u0001 é 😀")", true));
  EXPECT_EQ(a.content, "a\"b\\c\nd\x01 é 😀");
  // The flag picks the key: true gives reasoning_content and false gives content. This function
  // adds no role and does not suppress empty text; leaving out empty pieces is up to its caller.
  EXPECT_EQ(openai_delta_sse("x", true), thinking_chunk("x"));
  EXPECT_EQ(openai_delta_sse("", false), content_chunk(""));
}

TEST(OllamaNdjson, ToolCallsGetIndexesAndIdsAcrossLines) {
  OllamaAccum a;
  const auto first =
      a.process_line(R"({"message":{"content":"","tool_calls":[{"function":{"name":"a","arguments":{"b":1,"a":2}}},)"
                     R"({"id":"given","function":{"name":"b","arguments":"raw {"}}]}})");
  ASSERT_TRUE(first);
  ASSERT_EQ(a.tool_calls.size(), 2u);
  EXPECT_EQ(a.phase, "generating");
  // Tool calls are neither counted as tokens nor added to the pending text, yet they do move the
  // phase to "generating".
  EXPECT_EQ(a.completion_tokens, 0u);
  EXPECT_EQ(a.pending_text, "");
  // The first call came without an id, so one was made: "call_" followed by lower-case hex digits.
  // The checks start at position 5, just after that prefix.
  const std::string made_id = a.tool_calls[0]["id"];
  EXPECT_EQ(made_id.rfind("call_", 0), 0u) << made_id;
  EXPECT_GT(made_id.size(), 5u);
  EXPECT_EQ(made_id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << made_id;
  std::string first_call;
  // A made id cannot be known in advance, so the expected event is built from the stored call. The
  // prefix check pins the role's place in the text; without it, the same mistake on both sides
  // would go unnoticed.
  adapters::ollama::tools::append_tool_call_delta_sse(first_call, a.tool_calls[0], /*with_role=*/true);
  EXPECT_EQ(first_call.rfind(R"(data: {"choices":[{"delta":{"role":"assistant","tool_calls":[{"function":)", 0), 0u)
      << first_call;
  EXPECT_EQ(*first, first_call + adapters::ollama::tools::tool_call_delta_sse(a.tool_calls[1]));

  // Arguments go out as text. An object is written as JSON with sorted keys, so b before a in the
  // line becomes a before b. A string is passed on as it is, even when it is not valid JSON, as
  // with "raw {".
  EXPECT_EQ(lumivane::json::dump(a.tool_calls[0]["function"]), R"({"arguments":"{\"a\":2,\"b\":1}","name":"a"})");
  EXPECT_EQ(lumivane::json::dump(a.tool_calls[1]),
            R"({"function":{"arguments":"raw {","name":"b"},"id":"given","index":1,"type":"function"})");

  // The number 7 is not a usable id, so a new one is made. The index goes on from the two calls of
  // the earlier line, because a client uses it to tell the calls of one answer apart.
  ASSERT_TRUE(a.process_line(R"({"message":{"tool_calls":[{"id":7,"function":{"name":"c"}}]}})"));
  EXPECT_EQ(a.tool_calls[2]["index"], 2);
  EXPECT_EQ(a.tool_calls[2]["id"].get<std::string>().rfind("call_", 0), 0u);

  EXPECT_EQ(out_of(a, R"({"done":true})"), final_chunk("tool_calls", 0, 0));
  const json c = a.build_chat_completion("m", kNow);
  EXPECT_EQ(c["choices"][0]["finish_reason"], "tool_calls");
  // An answer made of tool calls with no text has null content, whereas an answer without tool
  // calls has an empty string.
  EXPECT_TRUE(c["choices"][0]["message"]["content"].is_null());
  EXPECT_EQ(c["choices"][0]["message"]["tool_calls"].size(), 3u);
  EXPECT_FALSE(c["choices"][0]["message"].contains("reasoning_content"));
}

TEST(OllamaNdjson, MadeToolCallIdsStrictlyIncrease) {
  // Calls made within one clock tick (or on a clock that steps back) still get distinct ids.
  OllamaAccum a;
  ASSERT_TRUE(a.process_line(R"({"message":{"tool_calls":[{"function":{"name":"x"}},{"function":{"name":"y"}}]}})"));
  ASSERT_EQ(a.tool_calls.size(), 2u);
  EXPECT_EQ(a.tool_calls[0]["index"], 0);
  EXPECT_EQ(a.tool_calls[1]["index"], 1);
  std::uint64_t last = 0;
  // Skips the five characters of "call_" and reads the rest as a hex number. Comparing numbers
  // avoids the trap of comparing text, where a longer id could sort before a shorter one.
  auto number = [](const std::string& id) { return std::stoull(id.substr(5), nullptr, 16); };
  for (const json& call : a.tool_calls) {
    const std::uint64_t n = number(call["id"].get<std::string>());
    EXPECT_GT(n, last);
    last = n;
  }
  // A tight loop makes repeated clock readings likely. The last number is carried over from the
  // calls above, so this also shows that ids made while reading lines and ids asked for directly
  // come from one increasing sequence.
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t n = number(adapters::ollama::tools::fresh_call_id());
    ASSERT_GT(n, last);
    last = n;
  }
}

TEST(OllamaNdjson, InvalidUtf8IsReplacedNotDropped) {
  OllamaAccum a;
  // A lone E9 byte starts a multi-byte UTF-8 sequence that is not completed, so it is invalid. It
  // turns into U+FFFD, stored as the bytes EF BF BD, and the text around it survives.
  EXPECT_EQ(out_of(a, "{\"message\":{\"content\":\"caf\xE9\"},\"done\":false}"), content_chunk("caf\uFFFD", true));
  EXPECT_EQ(a.content, "caf\xEF\xBF\xBD");
  // A bad byte in a member nobody reads does not cost the final line its counts.
  EXPECT_EQ(out_of(a,
                   "{\"model\":\"m\xFF\",\"done\":true,\"done_reason\":\"length\",\"prompt_eval_count\":3,"
                   "\"eval_count\":4}"),
            final_chunk("length", 4, 3));
  EXPECT_TRUE(a.finished());
}

TEST(OllamaNdjson, ErrorLinesGiveTheErrorEvent) {
  struct Case {
    const char* line;
    const char* message;
  };
  // The message comes from a string, from an object's "message" member, or, when there is none,
  // from the whole object written as JSON. The third text contains backslashes because it is
  // pasted into the event in escaped form.
  const Case cases[] = {
      {R"({"error":"boom"})", "boom"},
      {R"({"error":{"message":"out of memory","code":1}})", "out of memory"},
      {R"({"error":{"code":1}})", R"({\"code\":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    OllamaAccum a;
    EXPECT_EQ(out_of(a, c.line), std::string(R"(data: {"error":{"code":502,"message":")") + c.message +
                                     R"(","param":null,"type":"upstream_error"}})" + "\n\n");
    // An error neither finishes the answer nor uses up the role announcement, so text that follows
    // still begins with a chunk that carries the role.
    EXPECT_FALSE(a.finished());
    EXPECT_FALSE(a.role_sent);
  }
  OllamaAccum a;
  a.process_line(R"({"error":"first"})");
  a.process_line(R"({"error":"second"})");
  // The first error is the one kept; a later one does not overwrite it. A null error counts as
  // none, so the line after this is read as ordinary text.
  EXPECT_EQ(a.error, "first");
  EXPECT_EQ(out_of(a, R"({"error":null,"message":{"content":"x"}})"), content_chunk("x", true));
}

TEST(OllamaNdjson, OpenAiToolCallArgumentsAndNames) {
  struct Case {
    const char* native;
    const char* expected;
  };
  // Absent arguments, or a call of the wrong shape, give "{}", but an explicit null gives the text
  // "null". The fallback id is used when the id is missing or not a string. An empty string is
  // still a string and is kept. A missing name becomes null and the call is not dropped.
  const Case cases[] = {
      {R"({"function":{"name":"f","arguments":{"z":{"y":1,"x":[true]},"a":null}}})",
       R"({"function":{"arguments":"{\"a\":null,\"z\":{\"x\":[true],\"y\":1}}","name":"f"},"id":"fb","index":3,"type":"function"})"},
      {R"({"function":{"name":"f","arguments":null}})",
       R"({"function":{"arguments":"null","name":"f"},"id":"fb","index":3,"type":"function"})"},
      {R"({"function":{"name":"f","arguments":[1,"two"]}})",
       R"({"function":{"arguments":"[1,\"two\"]","name":"f"},"id":"fb","index":3,"type":"function"})"},
      {R"({"function":{"name":"f","arguments":""}})",
       R"({"function":{"arguments":"","name":"f"},"id":"fb","index":3,"type":"function"})"},
      {R"({"id":"","function":{"arguments":{}}})",
       R"({"function":{"arguments":"{}","name":null},"id":"","index":3,"type":"function"})"},
      {R"({"id":null,"function":"f"})",
       R"({"function":{"arguments":"{}","name":null},"id":"fb","index":3,"type":"function"})"},
      {R"("not an object")", R"({"function":{"arguments":"{}","name":null},"id":"fb","index":3,"type":"function"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.native);
    EXPECT_EQ(lumivane::json::dump(adapters::ollama::tools::openai_tool_call(3, json::parse(c.native), "fb")),
              c.expected);
  }
}

TEST(OllamaNdjson, FinishReasonTable) {
  struct Case {
    bool with_tool_call;
    const char* final_line;
    const char* expected;
  };
  // A string reason is passed on, even an unfamiliar or empty one, with one exception: "stop"
  // after a tool call becomes "tool_calls". "length" is not replaced, so the client still learns
  // that the answer was cut short. A missing reason or one of another type is treated like "stop".
  const Case cases[] = {
      {false, R"({"done":true})", "stop"},
      {true, R"({"done":true})", "tool_calls"},
      {true, R"({"done":true,"done_reason":"stop"})", "tool_calls"},
      {true, R"({"done":true,"done_reason":"length"})", "length"},
      {false, R"({"done":true,"done_reason":"load"})", "load"},
      {false, R"({"done":true,"done_reason":""})", ""},
      {true, R"({"done":true,"done_reason":5})", "tool_calls"},
      {false, R"({"done":true,"done_reason":null})", "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_line);
    OllamaAccum a;
    if (c.with_tool_call) {
      ASSERT_TRUE(a.process_line(R"({"message":{"tool_calls":[{"function":{"name":"f"}}]}})"));
    }
    // An earlier tool call has already announced the role. Without one the final chunk is the
    // first of the stream and must carry it.
    EXPECT_EQ(out_of(a, c.final_line), final_chunk(c.expected, 0, 0, /*first=*/!c.with_tool_call));
    // The streamed and the complete form of the answer must give the same reason.
    EXPECT_EQ(a.build_chat_completion("m", kNow)["choices"][0]["finish_reason"], c.expected);
  }
}

TEST(OllamaNdjson, ThinkingOnlyStream) {
  OllamaAccum a;
  EXPECT_EQ(out_of(a, R"({"message":{"thinking":"a"}})"), thinking_chunk("a", true));
  EXPECT_EQ(a.phase, "thinking");
  EXPECT_EQ(out_of(a, R"({"prompt_eval_completed":1,"prompt_eval_total":2})"), "<none>");
  EXPECT_EQ(a.phase, "processing");  // prompt progress above 0 moves the phase back
  // The final line still brings text, so "b" is sent before the final chunk and counted: two
  // pieces, hence 2 tokens. It also moves the phase from "processing" back to "thinking".
  EXPECT_EQ(out_of(a, R"({"message":{"thinking":"b"},"done":true,"eval_duration":5})"),
            thinking_chunk("b") + final_chunk("stop", 2, 0));
  EXPECT_EQ(a.phase, "thinking");
  EXPECT_EQ(completion(a),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","reasoning_content":"ab",)"
            R"("role":"assistant"}}],"created":1700000000,"id":"chatcmpl-17979cfe53f76500","model":"m",)"
            R"("object":"chat.completion","usage":{"completion_tokens":2,"prompt_tokens":0,"total_tokens":2}})");

  OllamaAccum b;  // a final line in "processing" without any thinking becomes "generating"
  ASSERT_TRUE(b.process_line(R"({"done":true})"));
  EXPECT_EQ(b.phase, "generating");
}

TEST(OllamaNdjson, FinalRateTable) {
  struct Case {
    const char* final_line;
    float expected;
  };
  // The rate is tokens over seconds, and both must be above zero to replace the old one: 4 tokens
  // in 2 s give 2, and so does 1 token in 0.5 s.
  const Case cases[] = {
      {R"({"done":true,"eval_count":0,"eval_duration":1000000000})", 7.0f},  // 0 tokens: unchanged
      {R"({"done":true,"eval_count":4,"eval_duration":0})", 7.0f},
      {R"({"done":true,"eval_count":4})", 7.0f},
      {R"({"done":true,"eval_count":4,"eval_duration":2000000000})", 2.0f},
      {R"({"done":true,"eval_duration":500000000})", 2.0f},  // the piece count (1) stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.final_line);
    OllamaAccum a;
    ASSERT_TRUE(a.process_line(R"({"message":{"content":"x"}})"));
    // Sets a rate that none of the rows would compute, so a result of 7 shows that the final line
    // left it alone.
    a.tokens_per_sec = 7.0f;
    ASSERT_TRUE(a.process_line(c.final_line));
    EXPECT_FLOAT_EQ(a.tokens_per_sec, c.expected);
  }
}

TEST(OllamaNdjson, ProgressNeverDecreases) {
  OllamaAccum a;
  a.process_line(R"({"prompt_eval_completed":50,"prompt_eval_total":200})");
  EXPECT_FLOAT_EQ(a.prompt_progress, 25.0f);
  // 40 of 200 would be 20 percent, below the 25 already reached, so the higher figure stays.
  a.process_line(R"({"prompt_eval_completed":40,"prompt_eval_total":200})");
  EXPECT_FLOAT_EQ(a.prompt_progress, 25.0f);
  EXPECT_EQ(a.phase, "processing");

  // Load progress follows the same rule on its own figure: 3 of 4 gives 75, and the 1 of 4 further
  // down, which would be 25, is ignored.
  a.process_line(R"({"model_load_completed":3,"model_load_total":4,"message":{"content":"x"}})");
  EXPECT_FLOAT_EQ(a.load_progress, 75.0f);
  EXPECT_EQ(a.phase, "generating");  // load progress leaves the phase alone
  a.process_line(R"({"model_load_completed":1,"model_load_total":4})");
  EXPECT_FLOAT_EQ(a.load_progress, 75.0f);

  // Prompt progress on the same line as text: progress first, then the text's phase.
  a.process_line(R"({"prompt_eval_completed":2,"prompt_eval_total":2,"message":{"thinking":"t"}})");
  EXPECT_FLOAT_EQ(a.prompt_progress, 100.0f);
  EXPECT_EQ(a.phase, "thinking");
  // 0 of n: progress stays 25+ (here 100), which is above 0, so the phase goes back.
  a.process_line(R"({"prompt_eval_completed":0,"prompt_eval_total":9})");
  EXPECT_EQ(a.phase, "processing");
}

TEST(OllamaNdjson, StreamingRateCountsTextLinesOverProviderTime) {
  OllamaAccum a;
  // The first text line with a readable time starts the clock. One point in time gives no span, so
  // the rate stays 0.
  a.process_line(R"({"created_at":"2024-05-01T10:00:00.000Z","message":{"content":"a"}})");
  EXPECT_EQ(a.created_count, 1u);
  EXPECT_EQ(a.tokens_per_sec, 0.0f);
  // Lines without text, or with an unreadable time, do not count.
  a.process_line(R"({"created_at":"2024-05-01T10:00:00.200Z","message":{"content":""}})");
  a.process_line(R"({"created_at":"2024-05-01T10:00:00.200Z","message":{"tool_calls":[{}]}})");
  a.process_line(R"({"created_at":"yesterday","message":{"content":"b"}})");
  a.process_line(R"({"created_at":1714557600,"message":{"content":"b"}})");
  EXPECT_EQ(a.created_count, 1u);
  // With its offset applied this is 10:00:00.5 UTC, half a second after the start, although the
  // clock time reads two hours later. The first line marks the start and is not counted in the
  // rate, so two lines make (2 - 1) / 0.5 = 2.
  a.process_line(R"({"created_at":"2024-05-01T12:00:00.5+02:00","message":{"content":"c"}})");
  EXPECT_EQ(a.created_count, 2u);
  EXPECT_FLOAT_EQ(a.tokens_per_sec, 2.0f);  // 1 line over 0.5 s
  a.process_line(R"({"created_at":"2024-05-01T10:00:01.000000000Z","message":{"thinking":"d"}})");
  EXPECT_EQ(a.created_count, 3u);
  EXPECT_FLOAT_EQ(a.tokens_per_sec, 2.0f);  // 2 lines over 1 s
  // A time stamp before the start counts the line but leaves the rate.
  a.process_line(R"({"created_at":"2024-05-01T09:00:00Z","message":{"content":"e"}})");
  EXPECT_EQ(a.created_count, 4u);
  EXPECT_FLOAT_EQ(a.tokens_per_sec, 2.0f);
}

TEST(OllamaNdjson, Rfc3339Parsing) {
  using std::chrono::nanoseconds;
  struct Case {
    const char* text;
    std::optional<long long> nanos;
  };
  // A zone is required, with a colon in an offset, a point needs a digit after it, and nothing may
  // follow the zone. T and Z may be lower case. Digits beyond the ninth are cut off, not rounded.
  // The day must exist, so 30 February fails. The years 2500 and 1600 are valid dates, but their
  // nanosecond counts do not fit in a signed 64-bit number, which spans roughly 1677 to 2262.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2023-11-14T22:13:20.5Z", 1700000000500000000LL},
      {"2023-11-14t22:13:20.500000000z", 1700000000500000000LL},
      {"2023-11-15T00:13:20.5+02:00", 1700000000500000000LL},
      {"2023-11-14T20:43:20.5-01:30", 1700000000500000000LL},
      {"2023-11-14T22:13:20.1234567891Z", 1700000000123456789LL},
      {"1969-12-31T23:59:59.9Z", -100000000LL},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-02-30T00:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20+0200", std::nullopt},
      {"2023-11-14T22:13:20Z ", std::nullopt},
      {"2500-01-01T00:00:00Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = support::parse_rfc3339(c.text);
    if (c.nanos) {
      ASSERT_TRUE(t);
      // The tick count is compared without a conversion, so the returned time has to count in
      // nanoseconds. A time before 1970 is negative: 0.1 s before it is -100000000.
      EXPECT_EQ(t->time_since_epoch().count(), *c.nanos);
    } else {
      EXPECT_FALSE(t);
    }
  }
}

TEST(OllamaNdjson, GenerationEventDrainsPendingText) {
  OllamaAccum a;
  // With nothing pending there is no event, so a caller can poll without sending empty ones.
  // Draining twice in a row below shows the same.
  EXPECT_EQ(a.drain_generation_event("ollama", "m"), std::nullopt);
  a.process_line(R"({"message":{"thinking":"think ","content":"say"}})");
  EXPECT_EQ(a.drain_generation_event("ollama", "llama3"),
            R"({"completion_tokens":2,"delta":"think say","kind":"generation","model":"llama3",)"
            R"("phase":"generating","provider":"ollama"})");
  EXPECT_EQ(a.drain_generation_event("ollama", "llama3"), std::nullopt);
  EXPECT_EQ(a.content, "say");  // only the pending text is emptied

  // At most the last 4000 bytes, starting at a character boundary.
  std::string long_text = "ab";
  for (int k = 0; k < 2000; ++k) long_text += "é";  // 2 bytes each: 4002 bytes in all
  OllamaAccum b;
  // Built through the JSON writer, so the long text is escaped correctly and not pasted into a
  // literal by hand.
  b.process_line(lumivane::json::dump(json{{"message", {{"content", long_text}}}}));
  const json ev = json::parse(*b.drain_generation_event("p", "m"));
  // Dropping the two bytes of "ab" leaves exactly 4000 bytes, which begin with a whole é.
  EXPECT_EQ(ev["delta"].get<std::string>(), long_text.substr(2));
}

TEST(OllamaNdjson, LineSplitterJoinsLinesCutAcrossReads) {
  const std::string body =
      "{\"message\":{\"content\":\"Hé\"}}\r\n\n{\"message\":{\"content\":\"llo\"}}\n{\"done\":true,\"eval_count\":2}";
  // Every way of cutting the body in two or three reads gives the same lines and events.
  std::vector<std::string> whole_lines;
  {
    // Cutting happens at the newline alone: a carriage return stays on its line, and an empty line
    // is handed on too. The last line has no newline, so feed holds it back and finish has to
    // deliver it.
    LineSplitter s;
    s.feed(body, [&](std::string_view l) { whole_lines.emplace_back(l); });
    s.finish([&](std::string_view l) { whole_lines.emplace_back(l); });
  }
  ASSERT_EQ(whole_lines,
            (std::vector<std::string>{"{\"message\":{\"content\":\"Hé\"}}\r", "", "{\"message\":{\"content\":\"llo\"}}",
                                      "{\"done\":true,\"eval_count\":2}"}));
  // The first cut visits every byte position, so it also falls inside the two-byte é and between
  // the carriage return and the newline. The second moves in steps of 7 to keep the number of
  // pairs down. Equal cuts make the middle read empty, which must do no harm.
  for (std::size_t i = 0; i <= body.size(); ++i) {
    for (std::size_t j = i; j <= body.size(); j += 7) {
      LineSplitter s;
      OllamaAccum a;
      std::string out;
      std::vector<std::string> lines;
      // Stores a copy of each line, since a view does not own its text, and at the same time runs
      // the line through the accumulator. A wrong cut therefore shows up both in the lines and in
      // the events.
      auto on_line = [&](std::string_view l) {
        lines.emplace_back(l);
        if (auto ev = a.process_line(l)) out += *ev;
      };
      s.feed(std::string_view(body).substr(0, i), on_line);
      s.feed(std::string_view(body).substr(i, j - i), on_line);
      s.feed(std::string_view(body).substr(j), on_line);
      s.finish(on_line);
      ASSERT_EQ(lines, whole_lines) << i << "," << j;
      ASSERT_EQ(out, content_chunk("Hé", true) + content_chunk("llo") + final_chunk("stop", 2, 0)) << i << "," << j;
      // After finish nothing may be left waiting, wherever the body was cut.
      EXPECT_EQ(s.pending_bytes(), 0u);
    }
  }
}

}  // namespace
}  // namespace lumivane::adapters::ollama::native_ndjson
