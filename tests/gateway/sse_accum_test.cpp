/*
 * Feeds hand-written SSE data lines to an accumulator and checks what is taken from it: the live
 * phase and counters, the drained generation event and the finished chat completion. Text goes
 * both into a buffer that a drain empties and into the content or reasoning the completion is
 * built from, so draining removes nothing from the answer. The later tests put the accumulator in
 * front of a shared status object, where a line updates the activity before a publication is
 * considered. Time comes from outside, as a fixed time point or a hand-moved clock, which makes
 * ids, timestamps and throttling repeatable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/publication_fixture.hpp"
#include "gateway/sse_accum.hpp"
#include "json/writer.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace lumivane::gateway::sse_accum {
namespace {

using nlohmann::json;
using std::chrono::system_clock;

// Applies the lines in order to a fresh accumulator. Order matters: the first usable id and
// created win, and the phase depends on what came before. The accumulator is returned by value, so
// a test can go on feeding it.
SseAccum feed(std::initializer_list<std::string_view> lines) {
  SseAccum a;
  for (auto line : lines) a.process_data_line(line);
  return a;
}

// 2023-11-14T22:13:20.5Z
const system_clock::time_point kNow = system_clock::time_point(std::chrono::nanoseconds(1700000000500000000LL));

// Compares serialized text, so key order and escaping are checked too. The fixed time shows in the
// result only when the stream gave no usable id or created.
std::string completion(const SseAccum& a, std::string_view model = "m") {
  return lumivane::json::dump(a.build_chat_completion(model, kNow));
}

TEST(SseAccum, ContentDeltasThenFinishBuildCountedCompletion) {
  auto a = feed(
      {R"({"id":"chatcmpl-x","created":1700000001,"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
       R"({"id":"other","created":5,"choices":[{"index":0,"delta":{"content":"lo"}}]})"});
  EXPECT_EQ(a.phase, "generating");
  a.process_data_line(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  a.process_data_line("[DONE]");
  // One per chunk that carried text: "Hel" and "lo" make 2, while the finish chunk and the [DONE]
  // marker add nothing.
  EXPECT_EQ(a.completion_tokens, 2u);
  // With no reasoning seen, a finish chunk returns the phase to "processing"; after reasoning the
  // same chunk gives "thinking".
  EXPECT_EQ(a.phase, "processing");
  EXPECT_EQ(completion(a, "llama3"),
            R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hello","role":"assistant"}}],)"
            R"("created":1700000001,"id":"chatcmpl-x","model":"llama3","object":"chat.completion",)"
            R"("usage":{"completion_tokens":2,"prompt_tokens":0,"total_tokens":2}})");
}

TEST(SseAccum, ProviderUsageChunkGivesTheNumbersAndTheObject) {
  // The shape asked for with stream_options.include_usage: an empty `choices` at the end.
  auto a = feed({R"({"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[{"delta":{"content":"b"}}]})",
                 R"({"choices":[{"delta":{},"finish_reason":"length"}]})",
                 R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":1,"total_tokens":12,"x":[1]}})"});
  EXPECT_EQ(a.prompt_tokens, 11u);
  EXPECT_EQ(a.completion_tokens, 1u);  // with a finish reason the provider's number wins, even when lower
  json c = a.build_chat_completion("m", kNow);
  // The provider's object is passed on whole, so a member the gateway has no use for, here x,
  // survives.
  EXPECT_EQ(lumivane::json::dump(c["usage"]),
            R"({"completion_tokens":1,"prompt_tokens":11,"total_tokens":12,"x":[1]})");
  EXPECT_EQ(c["choices"][0]["finish_reason"], "length");

  // A later null usage erases nothing.
  a.process_data_line(R"({"choices":[],"usage":null})");
  // c was built before the null arrived, so equality shows that the stored object is still the one
  // used.
  EXPECT_EQ(a.build_chat_completion("m", kNow)["usage"], c["usage"]);
}

TEST(SseAccum, UsageMidStreamNeverCountsBackwards) {
  struct Case {
    const char* chunk;
    std::uint64_t expected;
  } cases[] = {
      // Before any finish reason: the larger of the provider's number and the count + 1.
      {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"completion_tokens":1}})", 4},
      {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"completion_tokens":9}})", 9},
      {R"({"choices":[{"delta":{}}],"usage":{"completion_tokens":1}})", 3},                // no text: no + 1
      {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"completion_tokens":-1}})", 4},  // not unsigned
      {R"({"choices":[{"delta":{"content":"x"}}],"usage":{"completion_tokens":5.0}})", 4},
  };
  for (const auto& c : cases) {
    // Every case starts at a count of 3. A fourth chunk with text makes 4, so a reported 1 gives
    // max(1, 4) = 4 and a reported 9 gives 9; without text it is max(1, 3) = 3. The parser reads
    // 5.0 as floating point, not as an unsigned integer, so it is ignored and the result is 4, not
    // 5.
    auto a = feed({R"({"choices":[{"delta":{"content":"a"}}]})", R"({"choices":[{"delta":{"content":"b"}}]})",
                   R"({"choices":[{"delta":{"content":"c"}}]})"});
    a.process_data_line(c.chunk);
    EXPECT_EQ(a.completion_tokens, c.expected) << c.chunk;
  }
}

TEST(SseAccum, ReasoningUnderEitherMemberName) {
  for (const char* name : {"reasoning_content", "reasoning"}) {
    SCOPED_TRACE(name);
    // The text is spliced into the JSON unescaped, so it must hold no quotes, backslashes or
    // control characters.
    auto chunk = [&](const char* text) {
      return std::string(R"({"choices":[{"delta":{")") + name + R"(":")" + text + R"("}}]})";
    };
    SseAccum a;
    a.process_data_line(R"({"choices":[{"delta":{"role":"assistant"}}]})");
    EXPECT_EQ(a.phase, "processing");
    a.process_data_line(chunk("Let me "));
    EXPECT_EQ(a.phase, "thinking");
    a.process_data_line(chunk("think."));
    a.process_data_line(R"({"choices":[{"delta":{"content":"Answer"}}]})");
    EXPECT_EQ(a.phase, "generating");
    a.process_data_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
    EXPECT_EQ(a.phase, "thinking");  // reasoning was seen
    a.process_data_line("[1,2]");    // any JSON value goes through the phase rule
    EXPECT_EQ(a.phase, "thinking");
    EXPECT_TRUE(a.saw_reasoning);
    // Reasoning counts like content: two reasoning chunks and one content chunk make 3.
    EXPECT_EQ(a.completion_tokens, 3u);
    EXPECT_EQ(a.pending_text, "Let me think.Answer");
    // The completion uses the name reasoning_content whichever of the two names the provider sent.
    EXPECT_EQ(lumivane::json::dump(a.build_chat_completion("m", kNow)["choices"][0]["message"]),
              R"({"content":"Answer","reasoning_content":"Let me think.","role":"assistant"})");
  }
}

TEST(SseAccum, ReasoningContentWinsAndContentComesFirstInPendingText) {
  auto a = feed({R"({"choices":[{"delta":{"reasoning":"R","reasoning_content":"RC","content":"C"}}]})",
                 // An empty reasoning_content is still the text taken (over a non-empty `reasoning`),
                 // while the non-empty `reasoning` sets the flag.
                 R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"r"}}]})"});
  // The first chunk appends "C" and then "RC"; its "R" is dropped because reasoning_content is
  // present. The second chunk appends nothing.
  EXPECT_EQ(a.pending_text, "CRC");
  EXPECT_EQ(a.reasoning, "RC");
  EXPECT_EQ(a.content, "C");
  EXPECT_EQ(a.phase, "thinking");
  // Two chunks give 2, although the first carries two texts and the second adds none to the
  // buffer.
  EXPECT_EQ(a.completion_tokens, 2u);
}

TEST(SseAccum, ToolCallDeltasJoinIntoOneCall) {
  // The arguments arrive as pieces of a string that are not valid JSON by themselves; they are
  // joined as text, {"city": followed by "Oslo"}. The empty id and name in the second delta must
  // leave call_1 and get_weather as they were.
  auto a = feed({
      R"({"choices":[{"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"name":"","arguments":"\"Oslo\"}"}}]}}]})",
  });
  EXPECT_EQ(a.phase, "generating");
  // Tool call pieces move the phase but are neither counted as tokens nor queued as text for an
  // event.
  EXPECT_EQ(a.completion_tokens, 0u);
  EXPECT_TRUE(a.pending_text.empty());
  // No finish reason has arrived, so the builder supplies "tool_calls" because calls exist;
  // without them it supplies "stop". The content is null here rather than an empty string.
  EXPECT_EQ(
      lumivane::json::dump(a.build_chat_completion("m", kNow)["choices"]),
      R"([{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant","tool_calls":)"
      R"([{"function":{"arguments":"{\"city\":\"Oslo\"}","name":"get_weather"},"id":"call_1","type":"function"}]}}])");

  // The provider's own finish reason is kept.
  a.process_data_line(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  EXPECT_EQ(a.build_chat_completion("m", kNow)["choices"][0]["finish_reason"], "stop");
}

TEST(SseAccum, ToolCallIndexGrowsSkeletonsAndIsBounded) {
  auto a = feed({R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c","type":"","function":{"name":"f"}}]}}]})"});
  ASSERT_EQ(a.tool_calls.size(), 3u);
  // Index 2 needs slots 0 to 2, so two skeletons with the default type "function" come first. An
  // explicit empty type replaces that default, unlike an empty id or name, which leaves earlier
  // text alone.
  EXPECT_EQ(lumivane::json::dump(a.build_chat_completion("m", kNow)["choices"][0]["message"]["tool_calls"]),
            R"([{"function":{"arguments":"","name":""},"id":"","type":"function"},)"
            R"({"function":{"arguments":"","name":""},"id":"","type":"function"},)"
            R"({"function":{"arguments":"","name":"f"},"id":"c","type":""}])");

  // Elements without an unsigned index go to 0; an absurd index is skipped; an empty array
  // still moves the phase from "processing" to "generating".
  SseAccum b;
  b.process_data_line(R"({"choices":[{"delta":{"tool_calls":[]}}]})");
  EXPECT_EQ(b.phase, "generating");
  b.process_data_line(
      R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"arguments":"a"}},{"index":"1","function":{"arguments":"b"}},{"index":99999999999,"id":"huge"}]}}]})");
  ASSERT_EQ(b.tool_calls.size(), 1u);
  // Index -1 and index "1" both fall back to slot 0, where their arguments join in array order as
  // "a" then "b".
  EXPECT_EQ(b.tool_calls[0]["function"]["arguments"], "ab");
}

TEST(SseAccum, FirstIdAndCreatedWinAndWrongTypesAreSkipped) {
  // The number 7 is no string, 1.5 is no integer and 18446744073709551615 does not fit a signed
  // 64-bit integer, so those are passed over. That leaves "" as the first valid id and -3 as the
  // first valid created; "late" and 9 come too late.
  auto a = feed({R"({"id":7,"created":1.5})", R"({"id":"","created":18446744073709551615})",
                 R"({"id":"late","created":-3})", R"({"created":9})"});
  EXPECT_EQ(a.id, "");  // an empty string counts
  EXPECT_EQ(a.created, -3);
}

TEST(SseAccum, MissingIdAndCreatedComeFromTheClock) {
  auto a = feed({R"({"choices":[{"delta":{"content":"x"}}],"usage":null})"});
  json c = a.build_chat_completion("m", kNow);
  EXPECT_EQ(c["id"], "chatcmpl-17979cfe53f76500");  // 1700000000500000000 ns in hexadecimal
  // Half a second is cut off: 1700000000.5 s becomes 1700000000.
  EXPECT_EQ(c["created"], 1700000000);
  EXPECT_EQ(lumivane::json::dump(c["usage"]), R"({"completion_tokens":1,"prompt_tokens":0,"total_tokens":1})");
  // A time before the epoch gives 0 instead of wrapping round to a huge hexadecimal number.
  EXPECT_EQ(a.build_chat_completion("m", system_clock::time_point(std::chrono::nanoseconds(-5)))["id"], "chatcmpl-0");
}

TEST(SseAccum, JunkChunksChangeNothing) {
  auto a = feed({"not json", "{\"choices\":[", "[DONE]", R"({"error":{"message":"boom"}})",
                 R"({"choices":[{"delta":{"content":5,"reasoning":["x"]},"finish_reason":""}],"usage":"n/a"})",
                 R"({"choices":{"delta":{"content":"not an array"}}})", "\"text\"", "42"});
  EXPECT_EQ(a.completion_tokens, 0u);
  EXPECT_EQ(a.phase, "processing");
  // An empty finish_reason counts as none, which is why the completion below falls back to "stop".
  EXPECT_FALSE(a.finish_reason);
  EXPECT_TRUE(a.pending_text.empty());
  // "usage":"n/a" is present and not null, so it is kept as the provider sent it.
  EXPECT_EQ(
      completion(a),
      R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],)"
      R"("created":1700000000,"id":"chatcmpl-17979cfe53f76500","model":"m","object":"chat.completion","usage":"n/a"})");

  auto b = feed({"garbage", R"({"error":"x"})"});
  EXPECT_EQ(lumivane::json::dump(b.build_chat_completion("m", kNow)["usage"]),
            R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})");
}

TEST(GenerationEvent, ExactShapeAndSingleDrain) {
  SseAccum a;
  for (int k = 0; k < 12; ++k) a.process_data_line(R"({"choices":[{"delta":{"content":"ab\"\n"}}]})");
  auto ev = a.drain_generation_event("ollama", "llama3.2:latest");
  ASSERT_TRUE(ev);
  std::string delta;
  // This is the escaped form, six characters per chunk. Decoded, a chunk is four bytes (a, b, a
  // quote and a newline), hence 12 * 4 = 48 in the content size below.
  for (int k = 0; k < 12; ++k) delta += R"(ab\"\n)";
  EXPECT_EQ(*ev, R"({"completion_tokens":12,"delta":")" + delta +
                     R"(","kind":"generation","model":"llama3.2:latest","phase":"generating","provider":"ollama"})");
  EXPECT_TRUE(a.pending_text.empty());
  EXPECT_EQ(a.content.size(), 48u);  // the whole text stays for the completion
  EXPECT_FALSE(a.drain_generation_event("ollama", "llama3.2:latest"));

  // A chunk with an empty content string adds no pending text: still no event.
  a.process_data_line(R"({"choices":[{"delta":{"content":""}}]})");
  EXPECT_FALSE(a.drain_generation_event("ollama", "llama3.2:latest"));
}

TEST(GenerationEvent, DeltaIsTheUtf8SafeTail) {
  struct Case {
    std::string pending;
    std::string expected_delta;
  };
  const std::string ascii = std::string(1000, 'a') + std::string(4000, 'b');
  const std::string euro = "\xE2\x82\xAC";  // one three-byte character
  const std::string rest(3998, 'z');
  // The limit is 4000 bytes, not characters. In the third case 3 + 1 + 3998 = 4002 bytes, so the
  // cut at offset 2 lands inside the euro sign and moves forward to offset 3, leaving 3999 bytes.
  // In the fourth, 4001 bytes put the cut at offset 1, where the euro sign starts, so it is kept
  // whole.
  const Case cases[] = {
      {ascii, std::string(4000, 'b')},
      {std::string(4000, 'q'), std::string(4000, 'q')},
      {euro + "y" + rest, "y" + rest},
      {"x" + euro + std::string(3997, 'z'), euro + std::string(3997, 'z')},  // cut exactly at a character
  };
  for (const auto& c : cases) {
    SseAccum a;
    a.pending_text = c.pending;
    auto ev = a.drain_generation_event("p", "m");
    ASSERT_TRUE(ev);
    const auto delta = json::parse(*ev)["delta"].get<std::string>();
    // EXPECT_TRUE with the sizes keeps a failure from printing strings of thousands of characters.
    EXPECT_TRUE(delta == c.expected_delta) << "pending " << c.pending.size() << " bytes, delta " << delta.size();
    // The part cut off the front is discarded too; it does not wait for a later event.
    EXPECT_TRUE(a.pending_text.empty());
  }
}

TEST(InferenceProgress, CopiesPhaseAndCounters) {
  state::InferenceActivity act;
  act.prompt_tokens = 5;
  SseAccum a;
  a.process_data_line(R"({"choices":[{"delta":{}}]})");
  apply_inference_progress(act, a, kNow);
  EXPECT_EQ(act.phase, "processing");
  // No text has been counted yet, so there is no first token time.
  EXPECT_FALSE(act.first_token_at);
  EXPECT_EQ(act.prompt_tokens, 5u);  // zero in the accumulator leaves it

  // The usage names only prompt_tokens, so the completion count still comes from the chunk itself.
  a.process_data_line(R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":9}})");
  apply_inference_progress(act, a, kNow);
  EXPECT_EQ(act.first_token_at, "2023-11-14T22:13:20.500+00:00");
  EXPECT_EQ(act.completion_tokens, 1u);
  EXPECT_EQ(act.prompt_tokens, 9u);
  EXPECT_EQ(act.phase, "generating");

  apply_inference_progress(act, a, kNow + std::chrono::seconds(3));
  EXPECT_EQ(act.first_token_at, "2023-11-14T22:13:20.500+00:00");  // set once
}

TEST(PublishCadence, FirstAtOnceThenEvery100ms) {
  runtime::ManualClock clock;
  PublishCadence cadence(clock);
  EXPECT_TRUE(cadence.take());
  EXPECT_FALSE(cadence.take());
  clock.advance(std::chrono::milliseconds(99));
  EXPECT_FALSE(cadence.take());
  // The refused call at 99 ms did not restart the interval: 99 + 1 = 100 ms after the last
  // accepted take, the next one succeeds.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(cadence.take());
  clock.advance(std::chrono::milliseconds(250));
  // Intervals that passed unused do not add up: 250 ms allow one take, not two.
  EXPECT_TRUE(cadence.take());
  EXPECT_FALSE(cadence.take());
}

// The reader's round trip on a real shared state: activity update in the status service, then
// throttled event + merged status on the broadcast channel, then the final drain.
class StreamPublication : public lumivane::api::testing::PublicationTest {
 protected:
  // value() throws on anything but an object, so the type is checked first; the default covers a
  // status message without a kind.
  static bool is_generation(const json& j) { return j.is_object() && j.value("kind", "") == "generation"; }

  // The order is part of the contract: the line is parsed, the activity is updated, and only then
  // may a publication go out, so the merged status already includes this line. The lambda captures
  // by reference and callers read the results at once, so run must finish the work before it
  // returns.
  void handle_line(const std::string& id, PublishCadence& cadence, SseAccum& accum, const std::string& line) {
    run([&] {
      accum.process_data_line(line);
      record_inference_progress(state_->status, id, accum);
      publish_progress_if_due(state_->status, cadence, accum, "ollama", "llama3");
    });
  }
};

TEST_F(StreamPublication, ThrottledEventsThenFinalDrain) {
  // The providers list the model the chat runs on.
  run([&] {
    state::StatusSnapshot report;
    state::ModelRecord m;
    m.id = "ollama:llama3";
    m.provider = "ollama";
    m.name = "llama3";
    report.models = {m};
    state_->status.replace_provider_snapshot(report, state::Stamp::Now);
  });
  const std::string id = start("ollama", "llama3");
  // Subscribing after the model and the chat are set up keeps their publications out of rx, so the
  // sizes below count only what the lines send.
  auto rx = state_->status.subscribe();
  runtime::ManualClock clock;
  PublishCadence cadence(clock);
  SseAccum accum;

  handle_line(id, cadence, accum, R"({"choices":[{"delta":{"content":"Hi"}}]})");
  auto first = received(rx);
  ASSERT_EQ(first.size(), 2u);  // the event, then the merged status
  EXPECT_EQ(
      lumivane::json::dump(first[0]),
      R"({"completion_tokens":1,"delta":"Hi","kind":"generation","model":"llama3","phase":"generating","provider":"ollama"})");
  EXPECT_FALSE(is_generation(first[1]));

  clock.advance(std::chrono::milliseconds(50));
  handle_line(id, cadence, accum, R"({"choices":[{"delta":{"content":" there"}}]})");
  EXPECT_TRUE(received(rx).empty());
  {
    const state::InferenceActivity act = activity(id).value();
    EXPECT_EQ(act.completion_tokens, 2u);  // the activity follows every line
    EXPECT_EQ(act.phase, "generating");
    EXPECT_TRUE(act.first_token_at);
  }

  clock.advance(std::chrono::milliseconds(50));
  handle_line(id, cadence, accum, R"({"choices":[{"delta":{"content":"!"}}]})");
  auto third = received(rx);
  ASSERT_EQ(third.size(), 2u);
  // The text held back at 50 ms was not lost: " there" stayed in the buffer and goes out joined
  // with "!".
  EXPECT_EQ(third[0]["delta"], " there!");
  EXPECT_EQ(third[0]["completion_tokens"], 3);

  // A due publication with no new text sends only the merged status.
  clock.advance(std::chrono::milliseconds(100));
  handle_line(id, cadence, accum, R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  auto fourth = received(rx);
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_FALSE(is_generation(fourth[0]));
  // A finish reason does not end the request; the record stays processing until end_inference is
  // called.
  EXPECT_EQ(fourth[0]["models"][0]["processing"], true);
  EXPECT_EQ(fourth[0]["models"][0]["completion_tokens"], 3);

  // The end of the stream drains without the time condition.
  accum.process_data_line(R"({"choices":[{"delta":{"content":"."}}]})");
  // The line above went straight to the accumulator and the clock has not moved, so a throttled
  // publication would be refused here. This call sends the event alone, without a merged status.
  send_final_generation_event(state_->status, accum, "ollama", "llama3");
  auto last = received(rx);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["delta"], ".");
  // The buffer is already empty, so calling it again sends nothing.
  send_final_generation_event(state_->status, accum, "ollama", "llama3");
  EXPECT_TRUE(received(rx).empty());

  // The chat has ended: the next snapshot no longer shows it, in the record or the totals.
  run([&] { state_->status.end_inference(id); });
  auto ended = received(rx);
  ASSERT_EQ(ended.size(), 1u);
  const json& record = ended[0]["models"][0];
  EXPECT_EQ(record["processing"], false);
  EXPECT_EQ(record["phase"], "");
  EXPECT_EQ(record["completion_tokens"], 0);
  EXPECT_TRUE(record["active_requests"].empty());
  EXPECT_EQ(ended[0]["activity"]["any_processing"], false);
  EXPECT_EQ(ended[0]["activity"]["total_completion_tokens"], 0);
}

TEST_F(StreamPublication, EventsWithoutReceiversAreDropped) {
  SseAccum accum;
  accum.process_data_line(R"({"choices":[{"delta":{"content":"x"}}]})");
  // The drain runs before the send, so the text leaves the buffer even though the send reports
  // false for want of a receiver.
  EXPECT_FALSE(send_generation_event(state_->status, accum.drain_generation_event("p", "m")));
  EXPECT_TRUE(accum.pending_text.empty());
  // Progress for a request that already ended changes nothing and does not fail.
  run([&] { record_inference_progress(state_->status, "gone", accum); });
  // The unknown id must not create an entry as a side effect.
  EXPECT_EQ(run([&] { return state_->status.inferences_in_flight(); }), 0u);
}

}  // namespace
}  // namespace lumivane::gateway::sse_accum
