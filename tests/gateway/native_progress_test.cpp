// What native chat streams change in the request's activity, and their publications.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "adapters/lmstudio/native_sse_accum.hpp"
#include "adapters/ollama/native_ndjson_accum.hpp"
#include "gateway/native_progress.hpp"
#include "gateway/publication_fixture.hpp"
#include "json/writer.hpp"
#include "runtime/clock.hpp"
#include "state/activity.hpp"
#include "state/app_state.hpp"

namespace lumivane::gateway::native_progress {
namespace {

using adapters::lmstudio::native_sse::accum::LmsSseLineParser;
using std::chrono::system_clock;

// 2023-11-14T22:13:20.5Z
const system_clock::time_point kNow = system_clock::time_point(std::chrono::nanoseconds(1700000000500000000LL));

// One LM Studio stream: a parser and its accumulator, fed line by line.
struct Stream {
  // Both members have to live as long as the stream: a test reads the accumulator after each line,
  // and a later line adds to what the earlier ones left there.
  LmsSseLineParser parser;
  LmsNativeAccum accum;

  std::string line(std::string_view l) { return parser.handle_line(l, accum).value_or("<none>"); }
};

// One activity and one accumulator go through three rounds, so each round checks what apply
// overwrites and what it leaves alone. The accumulator is cumulative: apply copies its current
// totals into the activity and adds nothing up itself, which is why the last round can apply the
// same accumulator again.
TEST(OllamaProgress, ActivityUpdates) {
  state::InferenceActivity act;
  act.phase = "processing";
  act.prompt_tokens = 11;
  act.tokens_per_sec = 3;
  act.progress_percent = 40;

  OllamaAccum a;
  // The activity starts with values no real stream would have set yet, so a careless overwrite
  // with 0 or with the lower 25 shows up at once.
  a.process_line(R"({"prompt_eval_completed":1,"prompt_eval_total":4})");  // 25 %: below 40
  apply_ollama_inference_progress(act, a, kNow);
  EXPECT_EQ(act.phase, "processing");
  EXPECT_FALSE(act.first_token_at);
  EXPECT_EQ(act.completion_tokens, 0u);
  EXPECT_EQ(act.prompt_tokens, 11u);  // 0 does not overwrite
  EXPECT_FLOAT_EQ(act.progress_percent, 40.0f);
  EXPECT_FLOAT_EQ(act.tokens_per_sec, 3.0f);

  // 9 of 10 is 90 %, which is above the 40 already shown and so replaces it. The content "x" is
  // the first piece: it moves the phase to "generating", counts as one completion token and fixes
  // the first token time.
  a.process_line(R"({"model_load_completed":9,"model_load_total":10,"message":{"content":"x"}})");
  apply_ollama_inference_progress(act, a, kNow);
  EXPECT_EQ(act.phase, "generating");
  EXPECT_EQ(act.first_token_at, "2023-11-14T22:13:20.500+00:00");
  EXPECT_EQ(act.completion_tokens, 1u);
  EXPECT_FLOAT_EQ(act.progress_percent, 90.0f);

  // The provider's own counts replace the estimates: 4 tokens take the place of the 1 counted
  // piece, and 6 prompt tokens replace 11 although they are fewer. The rate is 4 tokens over
  // 1000000000 ns, that is 1 s, so 4.0.
  a.process_line(R"({"done":true,"prompt_eval_count":6,"eval_count":4,"eval_duration":1000000000})");
  // The time handed in is 5 s later than before, so a first token time that was written again
  // would be caught.
  apply_ollama_inference_progress(act, a, kNow + std::chrono::seconds(5));
  EXPECT_EQ(act.first_token_at, "2023-11-14T22:13:20.500+00:00");  // set once
  EXPECT_EQ(act.completion_tokens, 4u);
  EXPECT_EQ(act.prompt_tokens, 6u);
  EXPECT_FLOAT_EQ(act.tokens_per_sec, 4.0f);

  // A NaN progress in the activity counts as missing.
  act.progress_percent = std::numeric_limits<float>::quiet_NaN();
  // Progress otherwise only rises, and a comparison with NaN is false either way. Without a rule
  // of its own the NaN would stay in the activity; here the 90 still held by the accumulator takes
  // its place.
  apply_ollama_inference_progress(act, a, kNow);
  EXPECT_FLOAT_EQ(act.progress_percent, 90.0f);
}

// Until the provider reports a rate, it is the number of pieces divided by the seconds since the
// first token time kept in the activity. The three stages below are no piece yet, pieces with too
// little or enough time behind them, and the final statistics.
TEST(LmsProgress, ActivityRateFromWallClockUntilTheProvidersFigure) {
  using std::chrono::milliseconds;
  state::InferenceActivity act;
  act.phase = "processing";
  act.prompt_tokens = 11;
  act.tokens_per_sec = 3;
  act.progress_percent = 40;

  Stream s;
  // Progress arrives here as a fraction and is shown in percent, so 0.25 is compared as 25 with
  // the 40 already there.
  s.line(R"(data: {"type":"prompt_processing.progress","progress":0.25})");
  apply_lms_inference_progress(act, s.accum, kNow);
  EXPECT_EQ(act.phase, "processing");
  EXPECT_FALSE(act.first_token_at);
  EXPECT_EQ(act.completion_tokens, 0u);
  EXPECT_EQ(act.prompt_tokens, 11u);             // 0 does not overwrite
  EXPECT_FLOAT_EQ(act.progress_percent, 40.0f);  // 25 is below
  EXPECT_FLOAT_EQ(act.tokens_per_sec, 3.0f);     // no piece yet: kept

  s.line(R"(data: {"type":"model_load.progress","progress":0.9})");
  s.line(R"(data: {"type":"message.delta","content":"a"})");
  // The parser is given no time. The first token time is the one passed to the apply call that
  // first sees a piece, so apply has to follow soon after the line is parsed.
  apply_lms_inference_progress(act, s.accum, kNow);
  EXPECT_EQ(act.phase, "generating");
  EXPECT_EQ(act.first_token_at, "2023-11-14T22:13:20.500+00:00");
  EXPECT_EQ(act.completion_tokens, 1u);
  EXPECT_FLOAT_EQ(act.progress_percent, 90.0f);
  EXPECT_FLOAT_EQ(act.tokens_per_sec, 3.0f);  // 0 s since the first piece

  // `after` is the distance from the first token time, kNow, and `rate` is the figure expected
  // once two pieces have arrived.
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
  // The second piece makes the count 2 for all rows: 2 / 0.05 s is 40 and 2 / 0.4 s is 5. At 49 ms
  // the old rate is still kept, so the limit lies at 50 ms, which itself counts as enough.
  s.line(R"(data: {"type":"message.delta","content":"b"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    // Set back before each row, so that a kept rate reads 3 and cannot be mistaken for one
    // computed in the row before.
    act.tokens_per_sec = 3.0f;
    apply_lms_inference_progress(act, s.accum, kNow + c.after);
    EXPECT_FLOAT_EQ(act.tokens_per_sec, c.rate);
    EXPECT_EQ(act.first_token_at, "2023-11-14T22:13:20.500+00:00");  // set once
  }

  // By the wall clock, 30 tokens over the 10 s used below would give 3.0. The expected 41.5 shows
  // that the provider's figure wins over the computed one, just as its 30 tokens replace the 2
  // counted pieces.
  s.line(
      R"(data: {"type":"chat.end","result":{"stats":{"input_tokens":12,"total_output_tokens":30,"tokens_per_second":41.5}}})");
  apply_lms_inference_progress(act, s.accum, kNow + std::chrono::seconds(10));
  EXPECT_FLOAT_EQ(act.tokens_per_sec, 41.5f);
  EXPECT_EQ(act.completion_tokens, 30u);
  EXPECT_EQ(act.prompt_tokens, 12u);

  // An unreadable start time computes no rate.
  state::InferenceActivity odd;
  // The count is set directly so that a rate would be due. Only the text that cannot be read as a
  // time prevents it, and the rate keeps its initial 0.
  odd.first_token_at = "soon";
  LmsNativeAccum pieces;
  pieces.completion_tokens = 4;
  apply_lms_inference_progress(odd, pieces, kNow);
  EXPECT_FLOAT_EQ(odd.tokens_per_sec, 0.0f);
}

// One relay round on a real shared state: each line updates the activity in the status service,
// then a throttled generation event and the merged status go out on the broadcast channel.
class OllamaStreamPublication : public lumivane::api::testing::PublicationTest {
 protected:
  void relay_ollama_line(const std::string& id, sse_accum::PublishCadence& cadence, OllamaAccum& accum,
                         const std::string& line) {
    // The three steps run as one job on the runtime thread. Their order matters: the activity must
    // hold this line's numbers before the merged status is built from it.
    run([&] {
      accum.process_line(line);
      record_ollama_inference_progress(state_->status, id, accum);
      publish_ollama_progress_if_due(state_->status, cadence, accum, "ollama", "llama3");
    });
  }
};

TEST_F(OllamaStreamPublication, ActivityFollowsEveryLineEventsAreThrottled) {
  const std::string id = start("ollama", "llama3");
  // Subscribing after start() keeps the publication made by the registration out of `rx`;
  // otherwise the count of two messages below would not hold.
  auto rx = state_->status.subscribe();
  // Time moves only through advance(), so whether an event is due depends on the test and not on
  // the speed of the machine.
  runtime::ManualClock clock;
  sse_accum::PublishCadence cadence(clock);
  OllamaAccum accum;

  // The first piece is published at once, since the cadence has no earlier publication to wait
  // for.
  relay_ollama_line(id, cadence, accum, R"({"message":{"thinking":"Hm"}})");
  auto first = received(rx);
  ASSERT_EQ(first.size(), 2u);  // the event, then the merged status
  EXPECT_EQ(
      lumivane::json::dump(first[0]),
      R"({"completion_tokens":1,"delta":"Hm","kind":"generation","model":"llama3","phase":"thinking","provider":"ollama"})");
  EXPECT_NE(first[1].value("kind", ""), "generation");

  // 50 ms is still inside the throttle interval. Even the final line with "done" does not break
  // through it, while the activity below already shows its numbers.
  clock.advance(std::chrono::milliseconds(50));
  relay_ollama_line(
      id, cadence, accum,
      R"({"message":{"content":"Yes"},"done":true,"prompt_eval_count":3,"eval_count":2,"eval_duration":1000000000})");
  EXPECT_TRUE(received(rx).empty());
  {
    // value() throws if the request is no longer registered, so this line also checks that the
    // final line did not end it.
    const state::InferenceActivity act = activity(id).value();
    EXPECT_EQ(act.phase, "generating");
    EXPECT_EQ(act.completion_tokens, 2u);
    EXPECT_EQ(act.prompt_tokens, 3u);
    EXPECT_FLOAT_EQ(act.tokens_per_sec, 2.0f);
    EXPECT_TRUE(act.first_token_at);
  }
  // The text held back by the throttle is not lost: it waits in the accumulator. Draining gives
  // "Yes" alone, because "Hm" left with the first event.
  EXPECT_EQ(
      accum.drain_generation_event("ollama", "llama3").value_or(""),
      R"({"completion_tokens":2,"delta":"Yes","kind":"generation","model":"llama3","phase":"generating","provider":"ollama"})");

  // A request that already ended: nothing changes, nothing fails.
  run([&] { record_ollama_inference_progress(state_->status, "gone", accum); });
  // The one request in flight is the one from start(); the unknown id has created no entry.
  EXPECT_EQ(run([&] { return state_->status.inferences_in_flight(); }), 1u);
}

// One relay round on a real shared state: each line updates the activity in the status service,
// then a throttled generation event and the merged status go out on the broadcast channel.
class LmsStreamPublication : public lumivane::api::testing::PublicationTest {
 protected:
  void relay_lms_line(const std::string& id, sse_accum::PublishCadence& cadence, Stream& stream,
                      const std::string& line) {
    run([&] {
      // What the parser returns is of no use here; recording and publishing both read the
      // accumulator.
      stream.parser.handle_line(line, stream.accum);
      record_lms_inference_progress(state_->status, id, stream.accum);
      publish_lms_progress_if_due(state_->status, cadence, stream.accum, "lmstudio", "qwen3");
    });
  }
};

TEST_F(LmsStreamPublication, ActivityFollowsEveryLineEventsAreThrottled) {
  const std::string id = start("lmstudio", "qwen3");
  auto rx = state_->status.subscribe();
  runtime::ManualClock clock;
  sse_accum::PublishCadence cadence(clock);
  Stream stream;

  relay_lms_line(id, cadence, stream, R"(data: {"type":"reasoning.delta","content":"Hm"})");
  auto first = received(rx);
  ASSERT_EQ(first.size(), 2u);  // the event, then the merged status
  EXPECT_EQ(
      lumivane::json::dump(first[0]),
      R"({"completion_tokens":1,"delta":"Hm","kind":"generation","model":"qwen3","phase":"thinking","provider":"lmstudio"})");
  EXPECT_NE(first[1].value("kind", ""), "generation");

  clock.advance(std::chrono::milliseconds(50));
  // Two lines arrive at the same clock reading, 50 ms after the first publication. Neither is
  // published, but both reach the activity: the phase comes from the first, the token counts and
  // the rate of 8 from the second.
  relay_lms_line(id, cadence, stream, R"(data: {"type":"message.delta","content":"Yes"})");
  relay_lms_line(
      id, cadence, stream,
      R"(data: {"type":"chat.end","result":{"stats":{"input_tokens":3,"total_output_tokens":2,"tokens_per_second":8}}})");
  EXPECT_TRUE(received(rx).empty());
  {
    const state::InferenceActivity act = activity(id).value();
    EXPECT_EQ(act.phase, "generating");
    EXPECT_EQ(act.completion_tokens, 2u);
    EXPECT_EQ(act.prompt_tokens, 3u);
    EXPECT_FLOAT_EQ(act.tokens_per_sec, 8.0f);
    EXPECT_TRUE(act.first_token_at);
  }
  // Now 100 ms have passed since the first publication, and the interval is over.
  clock.advance(std::chrono::milliseconds(50));
  // An empty line adds nothing to the accumulator but still runs the due check, and that releases
  // the waiting "Yes". The check happens only when a line is relayed; no timer in this round would
  // send the text by itself.
  relay_lms_line(id, cadence, stream, "");
  auto later = received(rx);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(
      lumivane::json::dump(later[0]),
      R"({"completion_tokens":2,"delta":"Yes","kind":"generation","model":"qwen3","phase":"generating","provider":"lmstudio"})");

  // A request that already ended: nothing changes, nothing fails.
  run([&] { record_lms_inference_progress(state_->status, "gone", stream.accum); });
  EXPECT_EQ(run([&] { return state_->status.inferences_in_flight(); }), 1u);
}

}  // namespace
}  // namespace lumivane::gateway::native_progress
