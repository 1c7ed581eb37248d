#include "gateway/native_chat.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "adapters/lmstudio/native_sse_accum.hpp"
#include "adapters/ollama/native_ndjson_accum.hpp"
#include "adapters/openai.hpp"
#include "gateway/openai_contract.hpp"
#include "gateway/native_exchange.hpp"
#include "gateway/native_progress.hpp"
#include "gateway/sse_accum.hpp"
#include "json/writer.hpp"

namespace lumivane::gateway::native_chat {

namespace asio = boost::asio;
using native_exchange::NativeAnswer;
using stream_task::ClientSink;
using stream_task::ResultSender;
using stream_task::StreamContext;

namespace {

constexpr std::string_view kDone = "data: [DONE]\n\n";

// The body of a native answer: the bytes the post already read, then the rest.
class AnswerBody {
 public:
  explicit AnswerBody(NativeAnswer answer) : answer_(std::move(answer)) {}

  asio::awaitable<http::Result<std::optional<std::string>>> next() {
    if (!answer_.head.empty()) {
      std::optional<std::string> head(std::exchange(answer_.head, std::string()));
      co_return head;
    }
    co_return co_await answer_.response.next();
  }

 private:
  NativeAnswer answer_;
};

// Ollama's NDJSON lines. Their events are written stamped (the body passes them as they are).
struct OllamaLines {
  static constexpr bool kStamped = true;
  adapters::ollama::native_ndjson::accum::OllamaAccum accum;

  void stamp(const StreamContext& ctx) {
    accum.chunk_stamp = openai_contract::ChunkStamp::make(ctx.inference_id, ctx.requested).members();
  }

  std::optional<std::string> line(std::string_view text) { return accum.process_line(text); }
  void progress(stream_task::ActivityProgress& progress, const StreamContext& ctx) {
    progress.line([this](state::InferenceActivity& a) { native_progress::apply_ollama_inference_progress(a, accum); },
                  [this, &ctx] { return accum.drain_generation_event(ctx.provider, ctx.model); });
  }
};

// LM Studio's server-sent events (stamped by the body).
struct LmsLines {
  static constexpr bool kStamped = false;
  void stamp(const StreamContext&) {}
  adapters::lmstudio::native_sse::accum::LmsSseLineParser parser;
  adapters::lmstudio::native_sse::accum::LmsNativeAccum accum;

  std::optional<std::string> line(std::string_view text) { return parser.handle_line(text, accum); }
  void progress(stream_task::ActivityProgress& progress, const StreamContext& ctx) {
    progress.line([this](state::InferenceActivity& a) { native_progress::apply_lms_inference_progress(a, accum); },
                  [this, &ctx] { return accum.drain_generation_event(ctx.provider, ctx.model); });
  }
};

// The last figures and generation event, without the time condition (no publication).
template <class Lines>
void send_last_event(stream_task::ActivityProgress& progress, Lines& lines, const StreamContext& ctx) {
  progress.finish([&lines, &ctx] { return lines.accum.drain_generation_event(ctx.provider, ctx.model); });
}

// Relays a native answer to a streaming client as OpenAI chunks: one channel item per upstream
// frame, the activity updated after every line. The stream always ends with [DONE]; an answer
// that stops (or breaks) before the provider's final line gets the error event first, as does
// an error the provider reports. A client that went away does not stop the reading.
template <class Lines>
asio::awaitable<void> relay_native(state::SharedState state, NativeAnswer answer, StreamContext ctx, ClientSink sink) {
  AnswerBody body(std::move(answer));
  Lines lines;
  lines.accum.keeping.keep = false;  // the text goes out as it arrives
  lines.stamp(ctx);
  stream_task::ActivityProgress progress(*state, ctx);
  stream_task::LineBuffer buffer;
  std::string out;
  auto on_line = [&](std::string_view line) {
    if (std::optional<std::string> events = lines.line(line)) out += *events;
    lines.progress(progress, ctx);
  };
  bool read_failed = false;
  bool first_out = false;
  first_tokens::RelayTurn turn(co_await asio::this_coro::executor);
  for (;;) {
    // Once the first event is out, the next read waits for the chats still before theirs.
    if (first_out && turn.due()) co_await turn.wait();
    http::Result<std::optional<std::string>> frame = co_await body.next();
    if (!frame) {
      read_failed = true;
      break;
    }
    if (!*frame) {
      buffer.finish(on_line);
      break;
    }
    buffer.feed(**frame, on_line);
    if (!out.empty()) {
      std::string item = std::move(out);
      out.clear();
      if (!sink.send_now(item)) co_await sink.send(std::move(item));
      if (!std::exchange(first_out, true) && ctx.first_token) ctx.first_token->release();
    }
  }
  if (ctx.first_token) ctx.first_token->release();
  send_last_event(progress, lines, ctx);
  if (!lines.accum.finished() && !lines.accum.error) {
    adapters::openai::append_error_sse(out, stream_task::kEndedEarly);
  }
  out += kDone;
  if (read_failed) {
    sink.send_last(std::move(out));  // the client may be what stalled: never wait here
  } else if (!sink.send_now(out)) {
    co_await sink.send(std::move(out));
  }
  stream_task::end_activity(*state, ctx.inference_id);
  sink.close();
}

// Reads a native answer into one chat completion for the name the client asked for; the
// provider's error, text past the accumulator's limit (the reading stops there) or an answer
// that stops before its final line gives an error text.
// Ends the activity, then sends the result (dropped when nobody waits).
template <class Lines>
asio::awaitable<void> collect_native(state::SharedState state, NativeAnswer answer, StreamContext ctx,
                                     ResultSender result) {
  AnswerBody body(std::move(answer));
  Lines lines;
  stream_task::ActivityProgress progress(*state, ctx);
  stream_task::LineBuffer buffer;
  auto on_line = [&](std::string_view line) {
    lines.line(line);
    lines.progress(progress, ctx);
  };
  for (;;) {
    http::Result<std::optional<std::string>> frame = co_await body.next();
    if (!frame) break;  // counts as a stop before the final line unless that came already
    if (!*frame) {
      buffer.finish(on_line);
      break;
    }
    buffer.feed(**frame, on_line);
    if (lines.accum.keeping.over_limit) break;  // the rest could never be answered
  }
  send_last_event(progress, lines, ctx);
  stream_task::end_activity(*state, ctx.inference_id);

  stream_task::CollectResult outcome = std::string();
  if (lines.accum.error) {
    outcome = support::fail(*lines.accum.error);
  } else if (lines.accum.keeping.over_limit) {
    outcome = support::fail(std::string(stream_task::kAnswerTooLarge));
  } else if (!lines.accum.finished()) {
    outcome = support::fail(std::string(stream_task::kEndedEarly));
  } else {
    try {
      outcome = json::dump(lines.accum.build_chat_completion(ctx.requested));
    } catch (const std::exception& e) {
      outcome = support::fail(std::string(e.what()));
    }
  }
  (void)result.try_send(std::move(outcome));
}

// A task factory is a copyable function: the answer waits in a shared slot until its task
// takes it.
template <class Lines>
asio::awaitable<void> relay_native_shared(state::SharedState state, std::shared_ptr<NativeAnswer> answer,
                                          StreamContext ctx, ClientSink sink) {
  co_await relay_native<Lines>(std::move(state), std::move(*answer), std::move(ctx), std::move(sink));
}

template <class Lines>
asio::awaitable<void> collect_native_shared(state::SharedState state, std::shared_ptr<NativeAnswer> answer,
                                            StreamContext ctx, ResultSender result) {
  co_await collect_native<Lines>(std::move(state), std::move(*answer), std::move(ctx), std::move(result));
}

asio::awaitable<void> relay_openai(state::SharedState state, std::shared_ptr<http::StreamResponse> upstream,
                                   StreamContext ctx, ClientSink sink) {
  co_await stream_task::relay_openai_stream(std::move(state), std::move(*upstream), std::move(ctx), std::move(sink));
}

asio::awaitable<void> collect_openai(state::SharedState state, std::shared_ptr<http::StreamResponse> upstream,
                                     StreamContext ctx, ResultSender result) {
  co_await stream_task::collect_openai_stream(std::move(state), std::move(*upstream), std::move(ctx),
                                              std::move(result));
}

using stream_task::kWholeAnswerLimit;

// What every answer of a native post has in common before its task: no answer (502), a
// failure status (passed on), or an OpenAI-mode 2xx answer that is no stream the task could
// read (passed on with its status as application/json): for a non-streaming client one that is
// no event stream, for a streaming one only a JSON answer the post has already looked into (a
// streaming client otherwise gets whatever the provider sends, as on the pass-through path).
// The activity ends before any of them is answered.
asio::awaitable<std::optional<web::Response>> answered_without_task(state::SharedState state, const StreamContext& ctx,
                                                                    http::Result<NativeAnswer>& answer,
                                                                    bool streaming) {
  if (!answer) {
    stream_task::end_activity(*state, ctx.inference_id);
    co_return stream_task::error_answer(502, std::move(answer).error().text);
  }
  if (!answer->response.is_success()) {
    stream_task::end_activity(*state, ctx.inference_id);
    co_return co_await stream_task::upstream_failure_answer(std::move(answer->response));
  }
  if (answer->native) co_return std::nullopt;
  if (answer->head.empty()) {
    if (streaming) co_return std::nullopt;
    const std::string content_type = stream_task::content_type_or(answer->response.headers(), "");
    if (stream_task::is_event_stream(content_type)) co_return std::nullopt;
  }
  const int status = answer->response.status();
  std::string whole = std::move(answer->head);
  std::optional<std::string> failure;
  while (whole.size() <= kWholeAnswerLimit) {
    http::Result<std::optional<std::string>> frame = co_await answer->response.next();
    if (!frame) {
      failure = std::move(frame).error().text;
      break;
    }
    if (!*frame) break;
    whole += **frame;
  }
  stream_task::end_activity(*state, ctx.inference_id);
  if (failure) co_return stream_task::error_answer(502, std::move(*failure));
  if (whole.size() > kWholeAnswerLimit) co_return stream_task::error_answer(502, std::string(stream_task::kAnswerTooLarge));
  co_return web::Response::json(status, std::move(whole));
}

template <class Lines>
asio::awaitable<web::Response> answer_stream(state::SharedState state, StreamContext ctx,
                                             http::Result<NativeAnswer> answer) {
  std::optional<web::Response> early = co_await answered_without_task(state, ctx, answer, /*streaming=*/true);
  if (early) co_return std::move(*early);
  // The client gets an event stream from either endpoint, whatever type the fallback's answer
  // names.
  const int status = answer->response.status();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (answer->native) {
    auto body = std::make_shared<NativeAnswer>(std::move(*answer));
    stream_task::StreamTaskFactory make_task = [state, body, ctx](ClientSink sink) {
      return relay_native_shared<Lines>(state, body, ctx, std::move(sink));
    };
    co_return stream_task::answer_stream(std::move(state), std::move(ctx), status, "text/event-stream",
                                         std::move(make_task), executor, /*task_stamps=*/Lines::kStamped);
  }
  auto upstream = std::make_shared<http::StreamResponse>(std::move(answer->response));
  stream_task::StreamTaskFactory make_task = [state, upstream, ctx](ClientSink sink) {
    return relay_openai(state, upstream, ctx, std::move(sink));
  };
  co_return stream_task::answer_stream(std::move(state), std::move(ctx), status, "text/event-stream",
                                       std::move(make_task), executor, /*task_stamps=*/true);
}

template <class Lines>
asio::awaitable<web::Response> answer_collected(state::SharedState state, StreamContext ctx,
                                                http::Result<NativeAnswer> answer) {
  std::optional<web::Response> early = co_await answered_without_task(state, ctx, answer, /*streaming=*/false);
  if (early) co_return std::move(*early);
  if (answer->native) {
    auto body = std::make_shared<NativeAnswer>(std::move(*answer));
    stream_task::CollectTaskFactory make_task = [state, body, ctx](ResultSender result) {
      return collect_native_shared<Lines>(state, body, ctx, std::move(result));
    };
    co_return co_await stream_task::answer_collected(std::move(state), std::move(ctx), std::move(make_task));
  }
  auto upstream = std::make_shared<http::StreamResponse>(std::move(answer->response));
  stream_task::CollectTaskFactory make_task = [state, upstream, ctx](ResultSender result) {
    return collect_openai(state, upstream, ctx, std::move(result));
  };
  co_return co_await stream_task::answer_collected(std::move(state), std::move(ctx), std::move(make_task));
}

}  // namespace

asio::awaitable<void> relay_native_stream(state::SharedState state, const adapters::NativeChat& native,
                                          NativeAnswer answer, StreamContext ctx, ClientSink sink) {
  if (native.accumulator == adapters::ChatAccumulator::LmStudioSse)
    return relay_native<LmsLines>(std::move(state), std::move(answer), std::move(ctx), std::move(sink));
  return relay_native<OllamaLines>(std::move(state), std::move(answer), std::move(ctx), std::move(sink));
}

bool takes_native(const chat::ChatRequest& chat) {
  const adapters::NativeChat* native = chat.native;
  if (native == nullptr) return false;
  if (chat.has_tools && !native->takes_tools) return false;
  return native->weakens == nullptr || !native->weakens(chat.body);
}

asio::awaitable<web::Response> native_stream(state::SharedState state, chat::ChatRequest chat) {
  if (chat.native->accumulator == adapters::ChatAccumulator::LmStudioSse)
    return lmstudio_stream(std::move(state), std::move(chat));
  return ollama_stream(std::move(state), std::move(chat));
}

asio::awaitable<web::Response> native_collect(state::SharedState state, chat::ChatRequest chat) {
  if (chat.native->accumulator == adapters::ChatAccumulator::LmStudioSse)
    return lmstudio_collect(std::move(state), std::move(chat));
  return ollama_collect(std::move(state), std::move(chat));
}

asio::awaitable<web::Response> ollama_stream(state::SharedState state, chat::ChatRequest chat) {
  http::Result<NativeAnswer> answer = co_await ollama_native_ndjson::post_ollama_native_chat(
      *chat.native, std::move(chat.route), std::move(chat.body), chat.wanted_context);
  co_return co_await answer_stream<OllamaLines>(std::move(state), std::move(chat.ctx), std::move(answer));
}

asio::awaitable<web::Response> lmstudio_stream(state::SharedState state, chat::ChatRequest chat) {
  http::Result<NativeAnswer> answer =
      co_await lms_native_sse::post_lms_native_chat(*chat.native, std::move(chat.route), std::move(chat.body));
  co_return co_await answer_stream<LmsLines>(std::move(state), std::move(chat.ctx), std::move(answer));
}

asio::awaitable<web::Response> ollama_collect(state::SharedState state, chat::ChatRequest chat) {
  http::Result<NativeAnswer> answer = co_await ollama_native_ndjson::post_ollama_native_chat(
      *chat.native, std::move(chat.route), std::move(chat.body), chat.wanted_context);
  co_return co_await answer_collected<OllamaLines>(std::move(state), std::move(chat.ctx), std::move(answer));
}

asio::awaitable<web::Response> lmstudio_collect(state::SharedState state, chat::ChatRequest chat) {
  http::Result<NativeAnswer> answer =
      co_await lms_native_sse::post_lms_native_chat(*chat.native, std::move(chat.route), std::move(chat.body));
  co_return co_await answer_collected<LmsLines>(std::move(state), std::move(chat.ctx), std::move(answer));
}

}  // namespace lumivane::gateway::native_chat
