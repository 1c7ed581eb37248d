#include "gateway/stream_task.hpp"

#include <memory>

#include "gateway/idle_trim.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"

namespace lumivane::gateway::stream_task {

namespace asio = boost::asio;

// ---- Answers ----

web::Response error_answer(int status, std::string text) { return web::Response::text(status, std::move(text)); }

web::Response exact_error_answer(int status, std::string_view text) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.string(text);
  w.end_object();
  return web::Response::json(status, w.take());
}

web::Response lost_task_answer(std::string text) {
  web::Response res = web::Response::text(500, std::move(text));
  res.headers.set("x-should-retry", "false");
  return res;
}

asio::awaitable<http::Result<std::string>> read_bounded(http::StreamResponse& upstream, std::size_t limit) {
  std::string out;
  while (out.size() < limit) {
    http::Result<std::optional<std::string>> piece = co_await upstream.next();
    if (!piece) co_return support::fail(std::move(piece).error());
    if (!*piece) break;
    const std::size_t room = limit - out.size();
    if ((*piece)->size() > room) {
      out.append(**piece, 0, room);
      break;
    }
    out += **piece;
  }
  co_return out;
}

asio::awaitable<web::Response> upstream_failure_answer(http::StreamResponse upstream) {
  const int status = upstream.status();
  http::Result<std::string> body = co_await read_bounded(upstream);
  co_return web::Response::json(status, body ? std::move(*body) : std::string());
}

std::string content_type_or(const http::Headers& headers, std::string_view fallback) {
  const std::optional<std::string_view> value = headers.get("content-type");
  if (!value) return std::string(fallback);
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::string(fallback);
  }
  return std::string(*value);
}

bool is_event_stream(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  return support::iequals_ascii(support::trim_ows(content_type.substr(0, semi)), "text/event-stream");
}

// ---- Spawning a task and answering ----

namespace {

// A streamed answer alive in the process: it counts while its task or its body still runs, and
// the last one to end lets the allocator's free memory go back once all stays quiet.
struct StreamPresence {
  explicit StreamPresence(asio::any_io_executor executor) : executor(std::move(executor)) {
    idle_trim::process_idle_trim().stream_started();
  }
  ~StreamPresence() { idle_trim::process_idle_trim().stream_ended(executor); }
  StreamPresence(const StreamPresence&) = delete;
  StreamPresence& operator=(const StreamPresence&) = delete;

  asio::any_io_executor executor;
};

}  // namespace

web::Response answer_stream(state::SharedState state, StreamContext ctx, int status, std::string content_type,
                            StreamTaskFactory make_task, const asio::any_io_executor& executor, bool task_stamps) {
  auto [tx, rx] = openai_contract::make_chunk_channel();
  std::function<bool()> ready = rx.readiness();
  ClientSink sink(std::move(tx));
  auto presence = std::make_shared<StreamPresence>(executor);
  sink.hold(presence);  // the task counts as long as it sends
  // The task runs at once up to its first wait: the events that came with the upstream's head are
  // queued by the time the answer's head goes out, without a turn of the loop.
  runtime::TaskHandle task = runtime::spawn_now(executor, make_task(std::move(sink)));
  register_abort(*state, ctx.inference_id, task);
  std::function<bool()> done;
  // The body counts as long as it may still be written.
  web::BodyProducer body =
      task_stamps ? openai_contract::stamped_stream_batched(std::move(rx), &done, std::move(presence))
                  : openai_contract::stamp_sse_stream_batched(
                        std::move(rx), openai_contract::ChunkStamp::make(ctx.inference_id, ctx.requested),
                        openai_contract::kMaxHeldLine, &done, std::move(presence));
  web::Response res = web::Response::streaming(status, std::move(content_type), std::move(body));
  // The task usually has the first events queued by the time the head goes out: they share
  // its write.
  res.extras().stream_ready = std::move(ready);
  // The last batch takes the body's end along: one write fewer per stream.
  res.extras().stream_done = std::move(done);
  res.headers.set("cache-control", "no-cache");
  return res;
}

asio::awaitable<web::Response> answer_collected(state::SharedState state, StreamContext ctx,
                                                CollectTaskFactory make_task) {
  std::optional<CollectResult> result =
      co_await run_registered<CollectResult>(std::move(state), ctx.inference_id, std::move(make_task));
  if (!result) co_return lost_task_answer(std::string(kChatTaskLost));
  if (!*result) co_return error_answer(502, std::move(*result).error());
  co_return web::Response::json(200, std::move(**result));
}

}  // namespace lumivane::gateway::stream_task
