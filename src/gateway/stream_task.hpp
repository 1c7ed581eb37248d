#pragma once
// The machinery every gateway exchange that runs in a task of its own shares: the answers
// built around a task and the spawning of one. Its parts live in files of their own and come
// with this header: the request's live activity (activity.hpp: start, abort registration,
// end), the client side of a streamed answer (client_sink.hpp: a chunk sink that gives up on a
// client that stopped reading), the line splitting of an upstream body (line_buffer.hpp), and
// the OpenAI-mode tasks with the progress of an OpenAI chunk stream (openai_tasks.hpp: relay to
// a streaming client, collect into one completion).
//
// A streaming answer:
//
//   StreamContext ctx = ...;                         // inference id, provider, model, requested
//   co_return answer_stream(state, ctx, upstream.status(), "text/event-stream",
//                           make_task,              // make_task(ClientSink) -> awaitable<void>
//                           co_await this_coro::executor);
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
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/activity.hpp"
#include "gateway/client_sink.hpp"
#include "gateway/line_buffer.hpp"
#include "gateway/openai_contract.hpp"
#include "gateway/openai_tasks.hpp"
#include "http/client.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "state/app_state.hpp"
#include "support/result.hpp"
#include "web/message.hpp"

namespace lumivane::gateway::stream_task {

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
// `task_stamps`: the task stamps the events itself (relay_openai_stream) and the body passes
// its bytes as they come. Called on `executor`'s thread (the awaiting coroutine's own), where
// the task runs at once up to its first wait; no coroutine of its own.
web::Response answer_stream(state::SharedState state, StreamContext ctx, int status, std::string content_type,
                            StreamTaskFactory make_task, const boost::asio::any_io_executor& executor,
                            bool task_stamps = false);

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
