#pragma once
// The OpenAI-mode tasks: an upstream OpenAI chunk stream relayed to a streaming client, or
// collected into one chat completion, with the progress of the stream kept on the request's
// activity as it goes.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/activity.hpp"
#include "gateway/client_sink.hpp"
#include "gateway/sse_accum.hpp"
#include "http/client.hpp"
#include "runtime/channel.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"

namespace lumivane::gateway::stream_task {

// ---- Progress of an OpenAI chunk stream ----

// Follows the `data:` lines of an OpenAI chunk stream for one request: the accumulator, the
// activity's figures after every data line, the generation event and status publication at
// most every 100 ms (the first at once), and what tells a finished answer from a failed one.
class OpenAiStreamProgress {
 public:
  // `state` and `ctx` must outlive the object (both live in the task's frame). Publications
  // are paced by the state's clock. `keep_text`: the answer is built whole at the end: the
  // accumulator gathers its text (up to its limit) and the first `error` member of a chunk is
  // kept (upstream_error); a relayed stream needs neither.
  OpenAiStreamProgress(state::AppState& state, const StreamContext& ctx, bool keep_text);

  // One line of the stream (as LineBuffer gives it); only "data: " lines count.
  void on_line(std::string_view line) {
    if (take_line(line)) report();
  }
  // The accumulator's part of on_line: true when the line counted (report() then has news).
  bool take_line(std::string_view line);
  // on_line's other part: the activity's figures brought up to date, with the generation event
  // and the status publication when due.
  void report();
  // The last generation event, without the time condition (before the activity ends).
  void finish();

  // The first `error` member of a chunk, as a message: its text, or its `message` text, or
  // the member written as JSON (only with `keep_text`).
  const std::optional<std::string>& upstream_error() const { return upstream_error_; }
  // A chunk named a finish reason.
  bool finished() const { return accum_.finish_reason.has_value(); }
  sse_accum::SseAccum& accum() { return accum_; }

 private:
  state::AppState& state_;
  const StreamContext& ctx_;
  sse_accum::SseAccum accum_;
  ActivityProgress progress_;
  bool builds_completion_;
  std::optional<std::string> upstream_error_;
};

inline constexpr std::string_view kEndedEarly = "upstream stream ended before completion";

// ---- The tasks ----

// Relays an upstream OpenAI chunk stream to a streaming client, stamped here (SseStamper: the
// bytes stamp_sse_stream would send; answer it with answer_stream(..., task_stamps = true)),
// following its progress from the stamp's scan of each event; a read failure breaks the
// client's body (a line not ended yet is dropped). At the end: the last generation event,
// end_activity, the channel closed. A client that went away does not stop the reading.
boost::asio::awaitable<void> relay_openai_stream(state::SharedState state, http::StreamResponse upstream,
                                                 StreamContext ctx, ClientSink sink);

// The one result of a collecting task: the completion's JSON bytes, or the text of a 502.
using CollectResult = support::Result<std::string>;
using ResultSender = runtime::ChannelSender<CollectResult>;

// Reads an upstream OpenAI chunk stream into one chat completion for `ctx.requested`. A read
// failure, a chunk with an `error` member, text past kWholeAnswerLimit (kAnswerTooLarge: the
// reading stops there) or a stream without a finish reason give an error text instead. Ends the activity, then sends
// the result (dropped when nobody waits).
boost::asio::awaitable<void> collect_openai_stream(state::SharedState state, http::StreamResponse upstream,
                                                   StreamContext ctx, ResultSender result);

}  // namespace lumivane::gateway::stream_task
