#pragma once
// The OpenAI-facing contract of the gateway's /v1 routes.
//
// Errors: every answer of a /v1 route whose status is not 2xx is rewritten by `normalize`
// into the OpenAI error object
//   {"error":{"code":400,"message":"Missing model field","param":null,"type":"invalid_request_error"}}
// so handlers answer failures as a status with a plain text (or pass an upstream answer on)
// and never write that object themselves.
//
// Streams: a streaming chat answer is fed by a reader task through a bounded chunk channel;
// the response body is the receiving end passed through `stamp_sse_stream`, which rewrites
// every `data: {...}` event line so that it carries the gateway's completion id, the model
// name the client asked for and one creation time, and passes every other byte unchanged:
//
//   auto [tx, rx] = openai_contract::make_chunk_channel();
//   ... spawn the reader with std::move(tx) ...
//   auto res = web::Response::streaming(200, "text/event-stream",
//       openai_contract::stamp_sse_stream(std::move(rx), openai_contract::ChunkStamp::make(id, model)));
//
// A reader task that relays OpenAI events as they came stamps them itself (SseStamper), so that
// its accounting reads each event from the stamp's scan, and the body only groups its bytes
// (stamped_stream_batched).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.hpp"
#include "web/router.hpp"

namespace lumivane::gateway::openai_contract {

// ---- Error contract ----

// The most of a failure body that is read; a longer one counts as empty.
inline constexpr std::size_t kErrorBodyLimit = 262'144;

inline constexpr std::string_view kAuthErrorType = "upstream_auth_error";

struct OpenAiError {
  int status = 0;    // the status of the rewritten answer (502 for a rejected credential)
  std::string body;  // the error object as compact JSON
};

// The error object for an answer with `status` and `body` (any bytes). Pure; never fails.
OpenAiError openai_error(int status, std::string_view body);

// The error type of a status that stays as it is ("invalid_request_error" for 400, ...).
std::string_view error_type(int status) noexcept;

// Middleware of the /v1 router: runs `next` and rewrites its answer into the OpenAI error
// object when the status is not 2xx (a streamed failure body is collected first, at most
// kErrorBodyLimit bytes). 2xx answers pass untouched, streamed ones still streaming. A plain
// function: the rewrite is a step run on next's answer (web::then).
boost::asio::awaitable<web::Response> normalize(web::Request request, web::Next next);

// normalize() as a layer for Router::route_layer.
web::Layer normalize_layer();

// ---- Stream stamping ----

// A failure of the upstream read, sent by the reader task in place of a chunk; the stamped
// body then fails (the client's response is cut off) and ends.
struct StreamError {
  std::string message;
};

// One item of a chunk channel: bytes of the event stream, or the stream's failure.
using StreamItem = std::variant<std::string, StreamError>;
using ChunkSender = runtime::ChannelSender<StreamItem>;
using ChunkReceiver = runtime::ChannelReceiver<StreamItem>;

// The channel between one stream's reader task and its response body holds at most 1 MiB of
// chunk bytes, each item counting as at least 16 KiB (so never more than 64 items): a client
// that reads slowly holds its reader task, and through it the upstream read, at that bound.
// The stream's last item (its failure, or its end marker) may be queued past the bound
// (ChannelSender::send_last).
inline constexpr std::size_t kChunkQueueBytes = 1024 * 1024;
inline constexpr std::size_t kChunkItemFloor = 16 * 1024;

// The weight of an item in the chunk channel: its bytes, at least kChunkItemFloor.
std::size_t chunk_weight(const StreamItem& item) noexcept;

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel();

// What every OpenAI data event of one streaming answer is stamped with.
struct ChunkStamp {
  std::string id;            // "chatcmpl-" + inference id
  std::string model;         // the model name exactly as the client sent it
  std::int64_t created = 0;  // Unix seconds when the stamp was made

  // Takes the current time once.
  static ChunkStamp make(std::string_view inference_id, std::string model);

  // The members this stamp adds to an event of the gateway's own making, in their place between
  // `choices` and `object`: `,"created":…,"id":…,"model":…` (see openai::append_delta_sse).
  std::string members() const;

  // The rewritten line (without line end) for a "data: " line whose payload is a JSON object
  // without an `error` member; nullopt when the line must pass unchanged. The event is written
  // as json::dump writes its parse (members in ascending key order), from one scan of its
  // bytes: no JSON tree, one allocation (the result) once the scan's buffers have grown.
  std::optional<std::string> stamp_line(std::string_view line) const;

  // The members the stamp writes, each `"key":value` as json::dump writes it: made once for the
  // events of a stream.
  struct Written {
    std::string created;
    std::string id;
    std::string model;
  };
  Written written() const;
  // stamp_line with the stamp's members as `written()` gave them.
  std::optional<std::string> stamp_line(std::string_view line, const Written& written) const;
};

// stamp_line by a full parse of the event and a new write of it: the same result, at the cost
// of a JSON tree per event. stamp_line falls back on it for events its scan declines.
std::optional<std::string> stamp_line_parsed(const ChunkStamp& stamp, std::string_view line);

// Lines longer than this (without their line feed yet) are no longer held back: their bytes
// pass unchanged, unstamped, as they arrive, up to and including the next line feed.
inline constexpr std::size_t kMaxHeldLine = 8 * 1024 * 1024;

// Thrown by the stamped body when the reader sent a StreamError.
struct StreamFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The response body of a streaming answer: one complete line per piece, data lines stamped;
// an unterminated last line goes out unchanged when the channel closes; a StreamError ends
// the body as failed.
web::BodyProducer stamp_sse_stream(ChunkReceiver receiver, ChunkStamp stamp, std::size_t max_held_line = kMaxHeldLine);

// The same bytes as stamp_sse_stream, grouped for the wire: each piece holds the next line and
// every further line that is ready without waiting (already received, or already queued in
// the channel), up to about kBatchBytes. A burst of events then costs the server one write
// instead of one per line; a lone event still goes out at once, and so does the stream's
// first line, alone. A stream error queued behind complete lines fails the body after they
// went out. `done`, when given, receives the body's end probe
// (web::Response::Extras::stream_done): true once a batch that drained the ended channel has
// been given. `keep` lives as long as the body does.
inline constexpr std::size_t kBatchBytes = 16 * 1024;
web::BodyProducer stamp_sse_stream_batched(ChunkReceiver receiver, ChunkStamp stamp,
                                           std::size_t max_held_line = kMaxHeldLine,
                                           std::function<bool()>* done = nullptr, std::shared_ptr<void> keep = {});

// The stamping of stamp_sse_stream without the channel, for a task that stamps what it reads
// itself (feeding it piece by piece, taking what is ready after each): the same bytes, in the
// same pieces. A data event it scans stays remembered (event_scan::remembered_scan) until the
// next, so the task's accounting of the event reads that scan instead of scanning again.
class SseStamper {
 public:
  explicit SseStamper(ChunkStamp stamp, std::size_t max_held_line = kMaxHeldLine);

  void append(std::string&& bytes);
  void append(std::string_view bytes);
  // The next piece that can go out without further input: a line (stamped when it is a data
  // event), or bytes of an over-long line passing unchanged.
  std::optional<std::string> ready();

  // Stamps a frame line by line and returns what it made ready, joined; after each line's
  // bytes are stamped, after_line(std::string_view bytes) is called with them (up to and with
  // their line feed; the last bytes may have none), while the stamp's scan of that line is
  // the one remembered.
  template <class F>
  std::string feed(std::string_view frame, F&& after_line) {
    std::string out;
    for (std::size_t start = 0; start < frame.size();) {
      const std::size_t lf = frame.find('\n', start);
      const std::size_t end = lf == std::string_view::npos ? frame.size() : lf + 1;
      const std::string_view bytes = frame.substr(start, end - start);
      auto put = [&out](std::string&& piece) {
        if (out.empty()) {
          out = std::move(piece);
        } else {
          out += piece;
        }
      };
      if (std::optional<std::string> line = whole_line(bytes)) {
        put(std::move(*line));  // a whole line with nothing held: stamped where it lies
      } else {
        append(bytes);
        while (std::optional<std::string> piece = ready()) put(std::move(*piece));
      }
      after_line(bytes);
      start = end;
    }
    return out;
  }
  // Bytes held (a line not ended yet).
  std::size_t pending() const { return buf_.size() - pos_; }
  // What is held, unchanged (the stream's end).
  std::string take_all() { return take(buf_.size()); }
  // The held bytes up to and including the first line feed (all of them without one).
  std::string take_first_line();
  // Forgets what is held (the stream failed).
  void drop();

 private:
  void consume(std::size_t end);
  std::string take(std::size_t end);
  void compact();
  std::string line(std::size_t nl);
  // A line (without its line feed) stamped, with its line feed; nullopt when it passes unchanged.
  std::optional<std::string> stamped(std::string_view raw) const;
  // `bytes`, a whole line with its line feed, as it goes out, when nothing is held before it.
  std::optional<std::string> whole_line(std::string_view bytes);

  ChunkStamp stamp_;
  // stamp_'s members, written once, when the first event is stamped: a stamper that only holds
  // bytes already stamped (the stream's producer) never writes them.
  const ChunkStamp::Written& written() const;
  mutable std::optional<ChunkStamp::Written> written_;
  std::size_t max_held_;
  std::string buf_;  // received bytes; the pending ones start at pos_
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // no line feed in buf_[pos_, scanned_)
  bool passing_ = false;     // inside an over-long line: its bytes go out unchanged
};

// The body of a stream whose task stamped it (with SseStamper): its bytes as they come, grouped
// for the wire as stamp_sse_stream_batched groups them (the first line alone, then what is
// ready up to about kBatchBytes); a StreamError fails the body after what came before it.
web::BodyProducer stamped_stream_batched(ChunkReceiver receiver, std::function<bool()>* done = nullptr,
                                         std::shared_ptr<void> keep = {});

}  // namespace lumivane::gateway::openai_contract
