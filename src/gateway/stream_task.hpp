#pragma once
// The machinery every gateway exchange that runs in a task of its own shares: the request's
// live activity (start, abort registration, end), the client side of a streamed answer
// (a chunk sink that gives up on a client that stopped reading), the line splitting of an
// upstream body, the progress of an OpenAI chunk stream, the two OpenAI-mode tasks (relay to
// a streaming client, collect into one completion) and the answers built around them.
//
// A streaming answer:
//
//   StreamContext ctx = ...;                         // inference id, provider, model, requested
//   co_return co_await answer_stream(state, ctx, upstream.status(), "text/event-stream",
//                                    make_task);     // make_task(ClientSink) -> awaitable<void>
//
// spawns make_task's coroutine with the client's sink, registers its abort handle with the
// activity and answers at once with the stamped stream. The task feeds the sink, keeps the
// activity's figures current (record + publish_progress_if_due) and ends with
// send_final_generation_event and end_activity.
//
// A collected (non-streaming) answer:
//
//   co_return co_await answer_collected(state, ctx, make_task);  // make_task(ResultSender)
//
// spawns the task, registers it and waits for its one result: completion bytes (200), an
// error text (502), or nothing because the task was aborted (500 "inference task terminated
// unexpectedly", not to be retried).
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/openai_contract.hpp"
#include "gateway/sse_accum.hpp"
#include "http/client.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"
#include "web/message.hpp"

namespace lumivane::gateway::stream_task {

// ---- The request's activity ----

// What a task serving one request knows about it.
struct StreamContext {
  std::string inference_id;
  std::string provider;   // the provider's key (providers::ProviderRef::key), as its status records have it
  std::string model;      // the route's (provider-side) model name
  std::string requested;  // the model name exactly as the client sent it
};

// Records the activity (publishes) and gives the context of its task; `provider` is the key of
// the provider's status records and of force-stop.
StreamContext start_activity(state::AppState& state, std::string provider, std::string model,
                             std::string requested, std::string phase);
// Ends the activity (publishes). Also for an activity that is gone already.
void end_activity(state::AppState& state, const std::string& inference_id);
// Keeps the task's abort handle with the activity, so a force-stop ends it; when the activity
// is gone already the task is aborted at once.
void register_abort(state::AppState& state, const std::string& inference_id, const runtime::TaskHandle& task);

// ---- Answers ----

// Status with a plain text (the error layer turns it into the OpenAI error object).
web::Response error_answer(int status, std::string text);
// Status with a message of the gateway's own that must reach the client exactly as it stands
// ("Custom provider not found: " keeps its last blank): sent as {"error":text}, whose string
// the error layer takes as it is, where it trims a plain text (an upstream body).
web::Response exact_error_answer(int status, std::string_view text);
// 500 with `text` and x-should-retry: false, for a task that ended without its result
// (aborted by a force-stop): clients must not send the request again on their own.
web::Response lost_task_answer(std::string text);
inline constexpr std::string_view kChatTaskLost = "inference task terminated unexpectedly";

// The most of a 2xx answer that is no stream which is read and passed on; past it the client
// gets 502 with the read's error ("answer too large"). A collected answer's text is held to
// the same bound by its accumulator (past it: 502 kAnswerTooLarge).
inline constexpr std::size_t kWholeAnswerLimit = adapters::openai::KEPT_TEXT_LIMIT;
inline constexpr std::string_view kAnswerTooLarge = "upstream answer too large";
// How much of a failure body is read: one byte beyond what the error layer keeps, so an
// over-long body is recognised as such.
inline constexpr std::size_t kFailureBodyLimit = openai_contract::kErrorBodyLimit + 1;
// Reads a body up to its end, or up to `limit` bytes (the rest is not read); an Error when the
// transfer fails before either (what arrived until then is dropped).
boost::asio::awaitable<http::Result<std::string>> read_bounded(http::StreamResponse& upstream,
                                                               std::size_t limit = kFailureBodyLimit);
// A non-2xx upstream answer passed on: its status, content-type application/json, its body
// (bounded; a body that breaks while it is read is dropped whole, so the error layer falls
// back to the status's reason phrase). The error layer rewrites it.
boost::asio::awaitable<web::Response> upstream_failure_answer(http::StreamResponse upstream);

// The upstream's content-type when present and made of tab and 0x20..0x7E only (empty
// passes); otherwise `fallback`.
std::string content_type_or(const http::Headers& headers, std::string_view fallback);
// Whether a content type is text/event-stream (parameters and case ignored).
bool is_event_stream(std::string_view content_type);

// ---- The client's side of a stream ----

// A chunk send that makes no progress for this long counts as a client that went away.
inline constexpr std::chrono::seconds kStalledClientLimit{60};

// The sending end of a streaming client's chunk channel. A send that fails (the client went
// away) or that waits longer than the stall limit drops the client: later sends are skipped
// at once, and the task reads its upstream on to the end. The end of a stream is never lost
// to a full channel: a failure and the last bytes are queued past the channel's bound, and a
// client dropped for stalling gets a failure after what was queued, so its body breaks off
// instead of ending as if complete. Move-only.
class ClientSink {
 public:
  explicit ClientSink(openai_contract::ChunkSender tx, runtime::Clock::duration stall_limit = kStalledClientLimit,
                      runtime::Clock& clock = runtime::system_clock());
  ClientSink(ClientSink&&) noexcept = default;
  ClientSink& operator=(ClientSink&&) noexcept = default;

  // Queues bytes of the event stream (waits while the channel is full). Never fails.
  boost::asio::awaitable<void> send(std::string bytes);
  // Ends the client's body with a failure (the client sees a broken stream). Never waits.
  void fail(std::string message);
  // Queues the stream's last bytes and closes the channel. Never waits.
  void send_last(std::string bytes);
  // Closes the channel: the client's body ends after what was queued.
  void close() { tx_.close(); }
  bool gone() const { return gone_; }

 private:
  // Drops the client: its body fails after what was queued.
  void drop(std::string message);

  openai_contract::ChunkSender tx_;
  runtime::Clock::duration stall_limit_;
  runtime::Clock* clock_;
  bool gone_ = false;
};

// The failure a client dropped for not reading gets after its queued bytes.
inline constexpr std::string_view kClientStalled = "client stopped reading";

// ---- Lines of an upstream body ----

// The longest line held back while waiting for its line feed; a longer one is skipped whole
// (its bytes are still forwarded by the relay).
inline constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

// Splits body frames into lines: each line without its line feed, decoded as UTF-8 with
// U+FFFD for invalid sequences, every trailing carriage return removed.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line = kMaxLine) : max_line_(max_line) {}

  // Calls on_line(std::string_view) for every line the frame completes.
  template <class F>
  void feed(std::string_view frame, F&& on_line) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = frame.find('\n', start);
      if (lf == std::string_view::npos) break;
      const std::string_view piece = frame.substr(start, lf - start);
      start = lf + 1;
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      if (buffer_.empty()) {
        emit(piece, on_line);
      } else {
        buffer_.append(piece);
        emit(buffer_, on_line);
        buffer_.clear();
      }
    }
    if (start < frame.size() && !skipping_) {
      buffer_.append(frame.substr(start));
      if (buffer_.size() > max_line_) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        skipping_ = true;
      }
    }
  }

  // At the end of the body: the bytes after the last line feed, handled as a last line.
  template <class F>
  void finish(F&& on_line) {
    if (!buffer_.empty() && !skipping_) emit(buffer_, on_line);
    buffer_.clear();
    skipping_ = false;
  }

 private:
  template <class F>
  static void emit(std::string_view raw, F& on_line) {
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string decoded;
    std::string_view text = raw;
    if (!valid_utf8(raw)) {
      decoded = lossy(raw);
      text = decoded;
    }
    on_line(text);
  }
  static bool valid_utf8(std::string_view s);
  static std::string lossy(std::string_view s);

  std::size_t max_line_;
  std::string buffer_;
  bool skipping_ = false;
};

// ---- Progress of an OpenAI chunk stream ----

// Follows the `data:` lines of an OpenAI chunk stream for one request: the accumulator, the
// activity's figures after every data line, the generation event and status publication at
// most every 100 ms (the first at once), and what tells a finished answer from a failed one.
class OpenAiStreamProgress {
 public:
  // `state` and `ctx` must outlive the object (both live in the task's frame). Publications
  // are paced by the state's clock. `keep_text`: the accumulator gathers the answer's text (up
  // to its limit) for a completion built at the end; a relayed stream needs none of it.
  OpenAiStreamProgress(state::AppState& state, const StreamContext& ctx, bool keep_text);

  // One line of the stream (as LineBuffer gives it); only "data: " lines count.
  void on_line(std::string_view line);
  // The last generation event, without the time condition (before the activity ends).
  void finish();

  // The first `error` member of a chunk, as a message: its text, or its `message` text, or
  // the member written as JSON.
  const std::optional<std::string>& upstream_error() const { return upstream_error_; }
  // A chunk named a finish reason.
  bool finished() const { return accum_.finish_reason.has_value(); }
  sse_accum::SseAccum& accum() { return accum_; }

 private:
  state::AppState& state_;
  const StreamContext& ctx_;
  sse_accum::SseAccum accum_;
  sse_accum::PublishCadence cadence_;
  std::optional<std::string> upstream_error_;
};

inline constexpr std::string_view kEndedEarly = "upstream stream ended before completion";

// ---- The OpenAI-mode tasks ----

// Relays an upstream OpenAI chunk stream to a streaming client unchanged (the stamp is the
// response body's), following its progress; a read failure breaks the client's body. At the
// end: the last generation event, end_activity, the channel closed. A client that went away
// does not stop the reading.
boost::asio::awaitable<void> relay_openai_stream(state::SharedState state, http::StreamResponse upstream,
                                                 StreamContext ctx, ClientSink sink);

// The one result of a collecting task: the completion's JSON bytes, or the text of a 502.
using CollectResult = support::Result<std::string>;
using ResultSender = runtime::ChannelSender<CollectResult>;

// Reads an upstream OpenAI chunk stream into one chat completion for `ctx.requested`. A read
// failure, a chunk with an `error` member, text past kWholeAnswerLimit (kAnswerTooLarge: the
// reading stops there) or a stream without a finish reason give an error text instead. Ends the activity, then sends the result (dropped when nobody waits).
boost::asio::awaitable<void> collect_openai_stream(state::SharedState state, http::StreamResponse upstream,
                                                   StreamContext ctx, ResultSender result);

// ---- Spawning a task and answering ----

// Makes the task's coroutine; called once, with the client's sink.
using StreamTaskFactory = std::function<boost::asio::awaitable<void>(ClientSink)>;
// Makes the task's coroutine; called once, with the sending end of the one-shot result.
using CollectTaskFactory = std::function<boost::asio::awaitable<void>(ResultSender)>;

// Spawns the stream task, registers its abort handle and answers at once: `status`,
// `content_type`, cache-control no-cache and the stamped chunk stream (id "chatcmpl-" +
// inference id, model = ctx.requested). When the last streamed answer of the process is gone
// (its task and its body), the heap's free pages go back to the system, so the memory of a
// burst of streams does not stay with the process.
boost::asio::awaitable<web::Response> answer_stream(state::SharedState state, StreamContext ctx, int status,
                                                    std::string content_type, StreamTaskFactory make_task);

// Spawns the collecting task, registers its abort handle and waits for its result: 200
// application/json with the completion, 502 with an error text, or lost_task_answer
// (kChatTaskLost) when the task ended without one.
boost::asio::awaitable<web::Response> answer_collected(state::SharedState state, StreamContext ctx,
                                                       CollectTaskFactory make_task);

// The general form: spawns `task` (which must send one value on the sender it was made
// with), registers it with the activity, and waits; nullopt when the task ended without
// sending (aborted).
template <class T>
boost::asio::awaitable<std::optional<T>> run_registered(
    state::SharedState state, std::string inference_id,
    std::function<boost::asio::awaitable<void>(runtime::ChannelSender<T>)> make_task) {
  auto [tx, rx] = runtime::make_channel<T>(1);
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  runtime::TaskHandle task = runtime::spawn(executor, make_task(std::move(tx)));
  register_abort(*state, inference_id, task);
  std::optional<T> result = co_await rx.recv();
  co_return result;
}

}  // namespace lumivane::gateway::stream_task
