#include "gateway/stream_task.hpp"

#include <atomic>
#include <memory>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/idle_trim.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"

namespace lumivane::gateway::stream_task {

namespace asio = boost::asio;

// ---- The request's activity ----

StreamContext start_activity(state::AppState& state, std::string provider, std::string model,
                             std::string requested, std::string phase) {
  StreamContext ctx;
  ctx.provider = std::move(provider);
  ctx.model = std::move(model);
  ctx.requested = std::move(requested);
  ctx.inference_id = state.status.start_inference(ctx.provider, ctx.model, std::move(phase));
  return ctx;
}

void end_activity(state::AppState& state, const std::string& inference_id) { state.status.end_inference(inference_id); }

void register_abort(state::AppState& state, const std::string& inference_id, const runtime::TaskHandle& task) {
  state.status.attach_abort(inference_id, task.abort_handle());
}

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

// ---- The client's side of a stream ----

ClientSink::ClientSink(openai_contract::ChunkSender tx, runtime::Clock::duration stall_limit, runtime::Clock& clock)
    : tx_(std::move(tx)), stall_limit_(stall_limit), clock_(&clock) {}

asio::awaitable<void> ClientSink::send(std::string bytes) {
  if (gone_) co_return;
  openai_contract::StreamItem item(std::move(bytes));
  const runtime::TrySend first = tx_.try_send(std::move(item));
  if (first == runtime::TrySend::sent) co_return;
  if (first == runtime::TrySend::full) {
    // The client reads slower than the upstream writes: wait for room, but not for ever.
    using namespace asio::experimental::awaitable_operators;
    std::variant<bool, std::monostate> sent = co_await (tx_.send(std::move(item)) || clock_->sleep(stall_limit_));
    if (sent.index() == 0 && std::get<0>(sent)) co_return;
  }
  drop(std::string(kClientStalled));
}

void ClientSink::send_last(std::string bytes) {
  if (!gone_) (void)tx_.send_last(openai_contract::StreamItem(std::move(bytes)));
  gone_ = true;
  tx_.close();
}

void ClientSink::fail(std::string message) { drop(std::move(message)); }

void ClientSink::drop(std::string message) {
  if (!gone_) (void)tx_.send_last(openai_contract::StreamItem(openai_contract::StreamError{std::move(message)}));
  gone_ = true;
  tx_.close();
}

// ---- Lines ----

bool LineBuffer::valid_utf8(std::string_view s) { return support::is_valid_utf8(s); }
std::string LineBuffer::lossy(std::string_view s) { return support::utf8_lossy(s); }

// ---- Progress of an OpenAI chunk stream ----

namespace {

constexpr std::string_view kDataPrefix = "data: ";

// The message of a chunk's `error` member.
std::string error_message(const nlohmann::json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (const std::string* m = json::string_member(error, "message"); m != nullptr && !m->empty()) return *m;
  return json::dump(error);
}

}  // namespace

OpenAiStreamProgress::OpenAiStreamProgress(state::AppState& state, const StreamContext& ctx, bool keep_text)
    : state_(state), ctx_(ctx), cadence_(*state.clock) {
  accum_.keeping.keep = keep_text;
}

void OpenAiStreamProgress::on_line(std::string_view line) {
  if (line.size() <= 5 || !line.starts_with(kDataPrefix)) return;
  const std::string_view payload = support::trim_unicode(line.substr(kDataPrefix.size()));
  accum_.process_data_line(payload);
  // The accumulator passes over error chunks; the collecting task must not.
  if (!upstream_error_ && payload.find("\"error\"") != std::string_view::npos) {
    const nlohmann::json doc = json::parse_payload(payload);
    if (const nlohmann::json* error = json::member(doc, "error")) upstream_error_ = error_message(*error);
  }
  sse_accum::record_inference_progress(state_.status, ctx_.inference_id, accum_);
  sse_accum::publish_progress_if_due(state_.status, cadence_, accum_, ctx_.provider, ctx_.model);
}

void OpenAiStreamProgress::finish() {
  sse_accum::send_final_generation_event(state_.status, accum_, ctx_.provider, ctx_.model);
}

// ---- The OpenAI-mode tasks ----

asio::awaitable<void> relay_openai_stream(state::SharedState state, http::StreamResponse upstream, StreamContext ctx,
                                          ClientSink sink) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  OpenAiStreamProgress progress(*state, ctx, /*keep_text=*/false);
  LineBuffer lines;
  auto on_line = [&progress](std::string_view line) { progress.on_line(line); };
  for (;;) {
    http::Result<std::optional<std::string>> frame = co_await upstream.next();
    if (!frame) {
      sink.fail(std::move(frame).error().text);
      break;
    }
    if (!*frame) {
      lines.finish(on_line);
      break;
    }
    if (sink.gone()) {
      lines.feed(**frame, on_line);
      continue;
    }
    // The client's bytes go first: a frame of many events reaches it without waiting for the
    // accounting of every line (a JSON parse each); the copy is cheap next to that, and one
    // turn of the loop lets the body take the frame before the accounting starts.
    std::string bytes = **frame;
    co_await sink.send(std::move(bytes));
    co_await asio::post(executor, asio::use_awaitable);
    lines.feed(**frame, on_line);
  }
  progress.finish();
  end_activity(*state, ctx.inference_id);
  sink.close();
}

asio::awaitable<void> collect_openai_stream(state::SharedState state, http::StreamResponse upstream, StreamContext ctx,
                                            ResultSender result) {
  OpenAiStreamProgress progress(*state, ctx, /*keep_text=*/true);
  LineBuffer lines;
  auto on_line = [&progress](std::string_view line) { progress.on_line(line); };
  std::optional<std::string> read_error;
  for (;;) {
    http::Result<std::optional<std::string>> frame = co_await upstream.next();
    if (!frame) {
      read_error = std::move(frame).error().text;
      break;
    }
    if (!*frame) {
      lines.finish(on_line);
      break;
    }
    lines.feed(**frame, on_line);
    if (progress.accum().keeping.over_limit) break;  // the rest could never be answered
  }
  progress.finish();
  end_activity(*state, ctx.inference_id);

  CollectResult outcome = std::string();
  if (read_error) {
    outcome = support::fail(std::move(*read_error));
  } else if (progress.upstream_error()) {
    outcome = support::fail(*progress.upstream_error());
  } else if (progress.accum().keeping.over_limit) {
    outcome = support::fail(std::string(kAnswerTooLarge));
  } else if (!progress.finished()) {
    outcome = support::fail(std::string(kEndedEarly));
  } else {
    try {
      outcome = json::dump(progress.accum().build_chat_completion(ctx.requested));
    } catch (const std::exception& e) {
      outcome = support::fail(std::string(e.what()));
    }
  }
  (void)result.try_send(std::move(outcome));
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

asio::awaitable<void> while_present(std::shared_ptr<StreamPresence>, asio::awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

asio::awaitable<web::Response> answer_stream(state::SharedState state, StreamContext ctx, int status,
                                             std::string content_type, StreamTaskFactory make_task) {
  auto [tx, rx] = openai_contract::make_chunk_channel();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  ClientSink sink(std::move(tx));
  auto presence = std::make_shared<StreamPresence>(executor);
  runtime::TaskHandle task = runtime::spawn(executor, while_present(presence, make_task(std::move(sink))));
  register_abort(*state, ctx.inference_id, task);
  web::BodyProducer stamped = openai_contract::stamp_sse_stream_batched(
      std::move(rx), openai_contract::ChunkStamp::make(ctx.inference_id, ctx.requested));
  web::BodyProducer body = [stamped = std::move(stamped), presence = std::move(presence)]() { return stamped(); };
  web::Response res = web::Response::streaming(status, std::move(content_type), std::move(body));
  res.headers.set("cache-control", "no-cache");
  co_return res;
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
