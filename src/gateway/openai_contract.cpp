#include "gateway/openai_contract.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "gateway/event_scan.hpp"
#include "http/status.hpp"
#include "json/access.hpp"
#include "json/writer.hpp"
#include "runtime/task.hpp"
#include "support/text.hpp"
#include "support/time.hpp"
#include "support/utf8.hpp"

namespace lumivane::gateway::openai_contract {

namespace {

// The message of a failure body (already decoded and trimmed).
std::string message_of(std::string_view text) {
  const nlohmann::json doc = json::parse_payload(text);
  if (doc.is_discarded()) return std::string(text);
  if (const nlohmann::json* error = json::member(doc, "error")) {
    if (error->is_string()) return error->get<std::string>();
    if (const std::string* m = json::string_member(*error, "message")) return *m;
  }
  for (std::string_view key : {"detail", "message", "title"})
    if (const std::string* m = json::string_member(doc, key)) return *m;
  return std::string(text);
}

std::string error_object(int status, std::string_view message, std::string_view type) {
  json::Writer w;
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("code");
  w.i64(status);
  w.key("message");
  w.string(message);
  w.key("param");
  w.null();
  w.key("type");
  w.string(type);
  w.end_object();
  w.end_object();
  return w.take();
}

// The failure body of `res`, at most kErrorBodyLimit bytes; empty when it is longer or its
// stream fails. A streamed body is read to its end (and dropped).
boost::asio::awaitable<std::string> failure_body(web::Response& res) {
  if (!res.stream) {
    std::string body;
    if (res.body_view().size() <= kErrorBodyLimit)
      body = res.shared_body ? std::string(*res.shared_body) : std::move(res.body);
    res.body.clear();
    res.shared_body.reset();
    co_return body;
  }
  web::BodyProducer producer = std::move(res.stream);
  res.stream = nullptr;
  std::string out;
  for (;;) {
    std::optional<std::string> piece;
    bool failed = false;
    try {
      piece = co_await producer();
    } catch (const std::exception& e) {
      if (runtime::is_cancellation(e)) throw;
      failed = true;
    }
    if (failed) co_return std::string();
    if (!piece) co_return out;
    if (piece->size() > kErrorBodyLimit - out.size()) co_return std::string();  // the rest is not read
    out += *piece;
  }
}

}  // namespace

std::string_view error_type(int status) noexcept {
  switch (status) {
    case 400:
    case 422:
      return "invalid_request_error";
    case 404:
    case 410:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    case 501:
      return "not_implemented";
    case 502:
    case 503:
    case 504:
      return "upstream_error";
    default:
      return "api_error";
  }
}

OpenAiError openai_error(int status, std::string_view body) {
  std::string decoded;
  std::string_view text = body;
  if (!support::is_valid_utf8(body)) {
    decoded = support::utf8_lossy(body);
    text = decoded;
  }
  std::string message = message_of(support::trim_unicode(text));
  if (message.empty()) {
    const std::string_view reason = http::reason_phrase(status);
    message = reason.empty() ? "error" : std::string(reason);
  }
  if (status == 401 || status == 403) {
    std::string auth = "Upstream provider rejected Lumivane's credentials (HTTP " + std::to_string(status) +
                       "): " + message + ". Check the provider's API key in Lumivane > Providers.";
    return {502, error_object(502, auth, kAuthErrorType)};
  }
  return {status, error_object(status, message, error_type(status))};
}

namespace {

boost::asio::awaitable<web::Response> normalize_failure(web::Response res) {
  const std::string body = co_await failure_body(res);
  OpenAiError err = openai_error(res.status, body);
  res.status = err.status;
  res.headers.erase("content-length");
  res.headers.set("content-type", "application/json");
  res.body = std::move(err.body);
  res.stream = nullptr;
  if (web::Response::Extras* extras = res.extras_if()) {
    extras->stream_length.reset();
    extras->stream_ready = nullptr;
    extras->stream_done = nullptr;
  }
  co_return res;
}

// A 2xx answer passes as it is; any other becomes the OpenAI error object.
std::optional<boost::asio::awaitable<web::Response>> normalize_answer(web::Response& res) {
  if (res.status >= 200 && res.status <= 299) return std::nullopt;
  return normalize_failure(std::move(res));
}

}  // namespace

boost::asio::awaitable<web::Response> normalize(web::Request request, web::Next next) {
  return web::then(next, std::move(request), normalize_answer);
}

web::Layer normalize_layer() {
  return [](web::Handler inner) -> web::Handler {
    web::Next next = std::make_shared<const web::Handler>(std::move(inner));
    return [next](web::Request&& req) { return web::then(next, std::move(req), normalize_answer); };
  };
}

// ---- Stream stamping ----

std::size_t chunk_weight(const StreamItem& item) noexcept {
  const std::string* bytes = std::get_if<std::string>(&item);
  return bytes == nullptr ? kChunkItemFloor : std::max(bytes->size(), kChunkItemFloor);
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel() {
  return runtime::make_weighted_channel<StreamItem>(kChunkQueueBytes, chunk_weight);
}

ChunkStamp ChunkStamp::make(std::string_view inference_id, std::string model) {
  ChunkStamp s;
  s.id = "chatcmpl-";
  s.id += inference_id;
  s.model = std::move(model);
  s.created = support::unix_seconds_now();
  return s;
}

std::string ChunkStamp::members() const {
  const Written w = written();
  std::string out;
  out.reserve(w.created.size() + w.id.size() + w.model.size() + 3);
  out += ',';
  out += w.created;
  out += ',';
  out += w.id;
  out += ',';
  out += w.model;
  return out;
}

namespace {

// The stamped event written from the scan: the event's members in ascending key order (as the
// writer puts them) with `model` replaced and `created` and `id` added where missing. An event
// with an `error` member is not stamped.
std::optional<std::string> stamp_scanned(const ChunkStamp::Written& written, const event_scan::EventScan& scan) {
  const event_scan::Node& root = *scan.root();
  if (root.kind != event_scan::Kind::Object) return std::nullopt;
  // The stamp's members in ascending key order, the order in which they fall between the
  // event's own: each is written where the first member after it comes, unless the event has
  // it (`model` is always the stamp's).
  const std::array<std::pair<std::string_view, const std::string*>, 3> added{
      {{"created", &written.created}, {"id", &written.id}, {"model", &written.model}}};
  std::string out;
  out.reserve(scan.text().size() + written.created.size() + written.id.size() + written.model.size() + 16);
  out += "data: {";
  std::size_t next = 0;
  bool first = true;
  bool failed = false;
  auto put = [&](const std::string& member) {
    if (!std::exchange(first, false)) out.push_back(',');
    out += member;
  };
  scan.for_each_child(root, [&](const event_scan::Node& member) {
    if (failed) return;
    const std::string_view key = scan.key(member);
    while (next < added.size() && added[next].first < key) put(*added[next++].second);
    if (next < added.size() && added[next].first == key) {
      // The event's own `created` and `id` stay; its `model` is the stamp's.
      if (next++ == 2) return put(written.model);
    } else if (key == "error") {
      failed = true;
      return;
    }
    if (!std::exchange(first, false)) out.push_back(',');
    scan.write_member(out, member);
  });
  if (failed) return std::nullopt;
  while (next < added.size()) put(*added[next++].second);
  out.push_back('}');
  return out;
}

}  // namespace

std::optional<std::string> stamp_line_parsed(const ChunkStamp& stamp, std::string_view line) {
  if (line.size() <= 5 || !line.starts_with("data: ")) return std::nullopt;
  const std::string_view payload = support::trim_unicode(line.substr(6));
  // Only an object can be stamped: "[DONE]" and the like are never parsed.
  if (payload.empty() || payload.front() != '{') return std::nullopt;
  nlohmann::json obj = json::parse_payload(payload);
  if (!obj.is_object() || obj.contains("error")) return std::nullopt;
  obj["model"] = stamp.model;
  if (!obj.contains("id")) obj["id"] = stamp.id;
  if (!obj.contains("created")) obj["created"] = stamp.created;
  std::string out = "data: ";
  out += json::dump(obj);
  return out;
}

ChunkStamp::Written ChunkStamp::written() const {
  Written w;
  char digits[24];
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), created);
  (void)ec;  // 24 bytes hold any 64-bit value
  w.created.reserve(10 + static_cast<std::size_t>(end - digits));
  w.created.append("\"created\":").append(digits, end);
  // Room for the quotes and a few escapes; a longer escaped text grows it once.
  w.id.reserve(id.size() + 10);
  w.id.append("\"id\":");
  json::append_escaped(w.id, id);
  w.model.reserve(model.size() + 13);
  w.model.append("\"model\":");
  json::append_escaped(w.model, model);
  return w;
}

std::optional<std::string> ChunkStamp::stamp_line(std::string_view line) const { return stamp_line(line, written()); }

std::optional<std::string> ChunkStamp::stamp_line(std::string_view line, const Written& written) const {
  if (line.size() <= 5 || !line.starts_with("data: ")) return std::nullopt;
  const std::string_view payload = support::trim_unicode(line.substr(6));
  if (payload.empty() || payload.front() != '{') return std::nullopt;
  // One scan per event, reused (no allocation once it has grown) and remembered for the
  // accounting of the same event.
  const event_scan::EventScan* scan = event_scan::scan_and_remember(payload);
  return scan != nullptr ? stamp_scanned(written, *scan) : stamp_line_parsed(*this, line);
}

// ---- SseStamper ----

SseStamper::SseStamper(ChunkStamp stamp, std::size_t max_held_line)
    : stamp_(std::move(stamp)), max_held_(max_held_line) {}

const ChunkStamp::Written& SseStamper::written() const {
  if (!written_) written_ = stamp_.written();
  return *written_;
}

void SseStamper::consume(std::size_t end) {
  pos_ = end;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  scanned_ = pos_;
}

std::string SseStamper::take(std::size_t end) {
  if (pos_ == 0 && end == buf_.size()) {
    std::string piece = std::move(buf_);
    buf_.clear();
    scanned_ = 0;
    return piece;
  }
  std::string piece(buf_, pos_, end - pos_);
  consume(end);
  return piece;
}

void SseStamper::append(std::string&& bytes) {
  if (pending() != 0) return append(std::string_view(bytes));
  buf_ = std::move(bytes);  // nothing held: the bytes become the buffer
  pos_ = scanned_ = 0;
}

void SseStamper::append(std::string_view bytes) {
  if (pending() == 0) {
    buf_.assign(bytes);
    pos_ = scanned_ = 0;
    return;
  }
  compact();
  buf_ += bytes;
}

void SseStamper::compact() {
  if (pos_ != 0) {
    buf_.erase(0, pos_);
    scanned_ -= pos_;
    pos_ = 0;
  }
}

std::optional<std::string> SseStamper::ready() {
  if (pending() == 0) return std::nullopt;
  const std::size_t nl = buf_.find('\n', std::max(pos_, scanned_));
  if (passing_) {
    if (nl == std::string::npos) return take(buf_.size());
    passing_ = false;
    return take(nl + 1);
  }
  if (nl != std::string::npos) return line(nl);
  scanned_ = buf_.size();
  if (pending() >= max_held_) {
    passing_ = true;
    return take(buf_.size());
  }
  return std::nullopt;
}

std::string SseStamper::take_first_line() {
  const std::size_t nl = buf_.find('\n', pos_);
  return take(nl == std::string::npos ? buf_.size() : nl + 1);
}

void SseStamper::drop() {
  buf_.clear();
  pos_ = scanned_ = 0;
}

std::optional<std::string> SseStamper::stamped(std::string_view raw) const {
  if (!raw.starts_with("data: ")) return std::nullopt;
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::optional<std::string> out;
  if (support::is_valid_utf8(raw)) {
    out = stamp_.stamp_line(raw, written());
  } else {
    const std::string text = support::utf8_lossy(raw);
    out = stamp_.stamp_line(text, written());
  }
  if (out) out->push_back('\n');
  return out;
}

std::string SseStamper::line(std::size_t nl) {
  if (std::optional<std::string> out = stamped(std::string_view(buf_.data() + pos_, nl - pos_))) {
    consume(nl + 1);
    return std::move(*out);
  }
  return take(nl + 1);
}

std::optional<std::string> SseStamper::whole_line(std::string_view bytes) {
  if (pending() != 0 || passing_ || bytes.empty() || bytes.back() != '\n') return std::nullopt;
  if (std::optional<std::string> out = stamped(bytes.substr(0, bytes.size() - 1))) return out;
  return std::string(bytes);
}

namespace {

struct StampState {
  StampState(ChunkReceiver r, ChunkStamp s, std::size_t max, bool stamped_already)
      : rx(std::move(r)), stamper(std::move(s), max), prestamped(stamped_already) {}

  ChunkReceiver rx;
  SseStamper stamper;
  bool prestamped;  // the bytes come stamped: they pass as they are
  bool finished = false;
  bool failed = false;                 // ended by a stream error
  std::optional<std::string> failure;  // a stream error taken while batching, raised next
  bool first_out = false;              // the first line went out (batching starts after it)
  std::shared_ptr<void> keep;          // what lives as long as the body

  std::size_t pending() const { return stamper.pending(); }
  void append(std::string&& bytes) { stamper.append(std::move(bytes)); }

  // The next piece that can go out without further input, if any. Stamped bytes go as they
  // came, but for the stream's first line, which goes alone as the stamping would send it.
  std::optional<std::string> ready() {
    if (!prestamped) return stamper.ready();
    if (pending() == 0) return std::nullopt;
    return first_out ? stamper.take_all() : stamper.take_first_line();
  }
};

// Ends the body as failed: the held bytes are dropped.
[[noreturn]] void fail_body(StampState& s, std::string message) {
  s.finished = true;
  s.failed = true;
  s.stamper.drop();
  throw StreamFailure(message);
}

// The next piece when it needs no wait: the piece, or the end (an empty optional inside); nothing
// when the channel holds nothing yet. A stream error met is raised.
std::optional<std::optional<std::string>> piece_now(StampState& s) {
  for (;;) {
    if (s.failure) fail_body(s, std::move(*std::exchange(s.failure, std::nullopt)));
    if (s.finished) return std::optional<std::string>();
    if (std::optional<std::string> piece = s.ready()) return piece;
    std::optional<StreamItem> item = s.rx.try_recv();
    if (!item) {
      if (!s.rx.at_end()) return std::nullopt;
      s.finished = true;
      if (s.pending() == 0) return std::optional<std::string>();
      return std::optional<std::string>(s.stamper.take_all());
    }
    if (StreamError* err = std::get_if<StreamError>(&*item)) fail_body(s, std::move(err->message));
    s.append(std::get<std::string>(std::move(*item)));
  }
}

boost::asio::awaitable<std::optional<std::string>> next_piece(std::shared_ptr<StampState> s) {
  if (std::optional<std::optional<std::string>> now = piece_now(*s)) co_return std::move(*now);
  for (;;) {
    if (s->failure) fail_body(*s, std::move(*std::exchange(s->failure, std::nullopt)));
    if (s->finished) co_return std::nullopt;
    if (std::optional<std::string> piece = s->ready()) co_return piece;
    std::optional<StreamItem> item = co_await s->rx.recv();
    if (!item) {
      s->finished = true;
      if (s->pending() == 0) co_return std::nullopt;
      co_return s->stamper.take_all();
    }
    if (StreamError* err = std::get_if<StreamError>(&*item)) fail_body(*s, std::move(err->message));
    s->append(std::get<std::string>(std::move(*item)));
  }
}

// The next piece and every further one that is ready without waiting, joined. A stream error
// met on the way is raised by the next call, after what came before it went out.
boost::asio::awaitable<std::optional<std::string>> next_batch(std::shared_ptr<StampState> s) {
  // What is at hand takes no coroutine of its own; only a wait does.
  std::optional<std::string> out;
  if (std::optional<std::optional<std::string>> now = piece_now(*s)) {
    out = std::move(*now);
  } else {
    out = co_await next_piece(s);
  }
  if (!out) co_return out;
  // The first line goes out alone: the client's first token waits for no other line.
  if (!std::exchange(s->first_out, true)) co_return out;
  while (out->size() < kBatchBytes && !s->finished && !s->failure) {
    if (std::optional<std::string> piece = s->ready()) {
      *out += *piece;
      continue;
    }
    std::optional<StreamItem> item = s->rx.try_recv();
    if (!item) {
      // Every sender gone with nothing left: this batch is the stream's last (an unterminated
      // last line goes with it, as the end would give it).
      if (s->rx.at_end()) {
        s->finished = true;
        if (s->pending() != 0) *out += s->stamper.take_all();
      }
      break;
    }
    if (StreamError* err = std::get_if<StreamError>(&*item)) {
      s->failure = std::move(err->message);
      break;
    }
    s->append(std::get<std::string>(std::move(*item)));
  }
  co_return out;
}

// The probe of a batched body's end: its last piece is out and nothing failed. It keeps
// nothing alive: a body dropped unread lets its channel go.
std::function<bool()> done_probe(const std::shared_ptr<StampState>& state) {
  return [weak = std::weak_ptr<StampState>(state)]() {
    const std::shared_ptr<StampState> s = weak.lock();
    return s && s->finished && !s->failed && !s->failure && s->pending() == 0;
  };
}

}  // namespace

web::BodyProducer stamp_sse_stream(ChunkReceiver receiver, ChunkStamp stamp, std::size_t max_held_line) {
  auto state = std::make_shared<StampState>(std::move(receiver), std::move(stamp), max_held_line, false);
  return [state]() { return next_piece(state); };
}

web::BodyProducer stamp_sse_stream_batched(ChunkReceiver receiver, ChunkStamp stamp, std::size_t max_held_line,
                                           std::function<bool()>* done, std::shared_ptr<void> keep) {
  auto state = std::make_shared<StampState>(std::move(receiver), std::move(stamp), max_held_line, false);
  state->keep = std::move(keep);
  if (done != nullptr) *done = done_probe(state);
  return [state]() { return next_batch(state); };
}

web::BodyProducer stamped_stream_batched(ChunkReceiver receiver, std::function<bool()>* done,
                                         std::shared_ptr<void> keep) {
  auto state = std::make_shared<StampState>(std::move(receiver), ChunkStamp{}, kMaxHeldLine, true);
  state->keep = std::move(keep);
  if (done != nullptr) *done = done_probe(state);
  return [state]() { return next_batch(state); };
}

}  // namespace lumivane::gateway::openai_contract
