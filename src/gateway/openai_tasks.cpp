#include "gateway/openai_tasks.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "gateway/line_buffer.hpp"
#include "gateway/openai_contract.hpp"
#include "gateway/stream_task.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "support/text.hpp"

namespace lumivane::gateway::stream_task {

namespace asio = boost::asio;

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
    : state_(state), ctx_(ctx), progress_(state, ctx), builds_completion_(keep_text) {
  accum_.keeping.keep = keep_text;
}

bool OpenAiStreamProgress::take_line(std::string_view line) {
  if (line.size() <= 5 || !line.starts_with(kDataPrefix)) return false;
  const std::string_view payload = support::trim_unicode(line.substr(kDataPrefix.size()));
  accum_.process_data_line(payload);
  // The accumulator passes over error chunks; the collecting task must not. A relayed stream
  // passes them on as they are: nothing reads its upstream_error, and it does not look.
  if (builds_completion_ && !upstream_error_ && payload.find("\"error\"") != std::string_view::npos) {
    const nlohmann::json doc = json::parse_payload(payload);
    if (const nlohmann::json* error = json::member(doc, "error")) upstream_error_ = error_message(*error);
  }
  return true;
}

void OpenAiStreamProgress::report() {
  progress_.line([this](state::InferenceActivity& a) { sse_accum::apply_inference_progress(a, accum_); },
                 [this] { return accum_.drain_generation_event(ctx_.provider, ctx_.model); });
}

void OpenAiStreamProgress::finish() {
  progress_.finish([this] { return accum_.drain_generation_event(ctx_.provider, ctx_.model); });
}

// ---- The tasks ----

asio::awaitable<void> relay_openai_stream(state::SharedState state, http::StreamResponse upstream, StreamContext ctx,
                                          ClientSink sink) {
  // The relay's state in one block of its own: the coroutine's frame stays small enough for the
  // allocator's per-thread cache.
  struct Relay {
    Relay(state::AppState& state, const StreamContext& ctx)
        : progress(state, ctx, /*keep_text=*/false),
          stamper(openai_contract::ChunkStamp::make(ctx.inference_id, ctx.requested)) {}
    OpenAiStreamProgress progress;
    LineBuffer lines;
    openai_contract::SseStamper stamper;
  };
  const auto relay = std::make_unique<Relay>(*state, ctx);
  OpenAiStreamProgress& progress = relay->progress;
  LineBuffer& lines = relay->lines;
  openai_contract::SseStamper& stamper = relay->stamper;
  auto on_line = [&progress](std::string_view line) { progress.on_line(line); };
  bool first_out = false;
  first_tokens::RelayTurn turn(co_await asio::this_coro::executor);
  for (;;) {
    // Once the first token is out, the next read waits for the chats still before theirs.
    if (first_out && turn.due()) co_await turn.wait();
    http::Result<std::optional<std::string>> frame = co_await upstream.next();
    if (!frame) {
      sink.fail(std::move(frame).error().text);  // a line not ended yet is dropped
      break;
    }
    if (!*frame) {
      lines.finish(on_line);
      if (stamper.pending() != 0 && !sink.gone()) {
        std::string rest = stamper.take_all();
        if (!sink.send_now(rest)) co_await sink.send(std::move(rest));
      }
      break;
    }
    // Line by line, the stamp first: the accounting then reads the event from the stamp's scan
    // (one scan per event, no tree). What the frame's lines made goes to the client in one piece;
    // the stream's first line goes alone, and is let out before the rest of its frame is read.
    std::string_view bytes = **frame;
    auto account = [&](std::string_view line_bytes) { lines.feed(line_bytes, on_line); };
    if (!first_out) {
      const std::size_t lf = bytes.find('\n');
      const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
      // The first event is read into the accumulator as it is stamped; the activity hears of it
      // (and the live channel, when a publication is due) once the event is written.
      bool counted = false;
      auto take = [&](std::string_view line) { counted = progress.take_line(line) || counted; };
      std::string first =
          stamper.feed(bytes.substr(0, end), [&](std::string_view line_bytes) { lines.feed(line_bytes, take); });
      bytes.remove_prefix(end);
      if (!first.empty()) {
        first_out = true;
        if (!sink.send_now(first)) co_await sink.send(std::move(first));
        if (ctx.first_token) ctx.first_token->release();
        if (!bytes.empty() || counted) {
          const asio::any_io_executor executor = co_await asio::this_coro::executor;
          co_await asio::post(executor, asio::use_awaitable);
        }
      }
      if (counted) progress.report();
    }
    std::string out = stamper.feed(bytes, account);
    if (!out.empty() && !sink.send_now(out)) co_await sink.send(std::move(out));
  }
  if (ctx.first_token) ctx.first_token->release();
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

}  // namespace lumivane::gateway::stream_task
