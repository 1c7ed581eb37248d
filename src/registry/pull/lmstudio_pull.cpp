/*
 * Runs one LM Studio download as a coroutine: a POST starts it, then a loop of sleep, GET, decode
 * and job update goes on until an end status, a failed request or a time limit. The loop's memory
 * is four locals, the last status and byte count and the times of the last change and the last
 * readable answer; the job itself is written through update_job. Time is bounded by the timeout in
 * each request, so the send and read helpers are given an empty silence limit.
 */
#include "registry/pull/lmstudio_pull.hpp"

#include <utility>

#include "adapters/provider.hpp"
#include "registry/pull/body.hpp"
#include "registry/pull/jobs.hpp"
#include "registry/pull/lmstudio_request.hpp"
#include "support/utf8.hpp"

namespace lumivane::registry::pull {

namespace asio = boost::asio;

std::string encode_path_segment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    // Where char is signed, a byte above 0x7F would be negative and c >> 4 would index before
    // kHex. Example: '/' is 0x2F, so digits 2 and 15 give "%2F".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string lmstudio_stalled_message(std::string_view last_status) {
  std::string text = "LM Studio download stalled (last status: ";
  text += last_status;
  text += ')';
  return text;
}

namespace {

// `limit` becomes the request's own timeout, which stands in for the silence limit that this run
// leaves empty.
http::Request lm_request(std::string method, std::string url, const http::Headers& headers,
                         std::chrono::milliseconds limit) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = headers;
  request.timeout = limit;
  return request;
}

// The whole (bounded) body read as T; the failure is the client's text for an undecodable or
// unreadable body.
template <class T>
support::Result<T> decode_bounded(BodyRead& read) {
  // Alternative 0 is taken unchecked, and std::get throws on any other, so `read` must come from a
  // read_bounded call without a silence limit.
  http::Result<BoundedBody>& got = std::get<0>(read);
  if (!got) return support::fail(std::move(got).error().text);
  // Tested before decoding, so an answer beyond the bound is reported as too long and not as
  // malformed JSON.
  if (got->over_limit) {
    return support::fail(std::string(adapters::kDecodingFailurePrefix) + "the answer is longer than " +
                         std::to_string(kMaxLmAnswerBytes) + " bytes");
  }
  return adapters::decode_reply<T>(got->bytes);
}

}  // namespace

// The strings and headers are taken by value, so they live in the coroutine frame across each
// co_await. `clock` is a reference and must outlive the run.
asio::awaitable<support::Result<void>> run_lmstudio_pull(state::SharedState state, std::string job_id,
                                                         adapters::NativePull pull, std::string base_url,
                                                         http::Headers headers, std::string name,
                                                         std::optional<std::string> filename, runtime::Clock& clock,
                                                         Limits limits) {
  const LmDownloadRequest body = build_lmstudio_download_request(name, filename);
  const http::Client client;
  const std::optional<SilenceLimit> no_silence_limit;

  JobChange downloading;
  downloading.status = "downloading";
  update_job(*state, job_id, downloading);

  http::Request start = lm_request("POST", base_url + std::string(pull.path), headers, limits.lmstudio_unanswered);
  start.headers.set("Content-Type", "application/json");
  start.body = body.to_json();
  Sent sent = co_await send_within(client, std::move(start), no_silence_limit);
  http::Result<http::StreamResponse>& answer = std::get<0>(sent);
  if (!answer) co_return support::fail(std::move(answer).error().text);
  http::StreamResponse& response = *answer;

  // The bound depends on the status because the body of a failed answer serves just as text for
  // the message, while a successful one has to be decoded whole.
  const std::size_t body_limit = response.is_success() ? kMaxLmAnswerBytes : kMaxErrorBodyBytes;
  BodyRead read = co_await read_bounded(response, body_limit, no_silence_limit);
  if (!response.is_success()) {
    std::string text;
    // When the error body cannot be read, `text` stays empty and the failure still names the HTTP
    // status.
    if (auto* got = std::get_if<0>(&read); got && *got) text = support::utf8_lossy((*got)->bytes);
    std::string message = adapters::status_failure("LM Studio download failed: ", response.status(), text);
    message += " (download API may be unavailable in this LM Studio version)";
    co_return support::fail(std::move(message));
  }
  support::Result<LmDownloadStart> started = decode_bounded<LmDownloadStart>(read);
  if (!started) co_return support::fail(std::move(started).error());

  if (!started->job_id) {
    // Without a job id there is nothing to poll. A missing status compares unequal to
    // kAlreadyDownloaded, so it ends in the failure too.
    if (started->status != kAlreadyDownloaded) co_return support::fail(std::string(kLmNoJobId));
    JobChange completed;
    completed.status = "completed";
    completed.percent = 100.0f;
    update_job(*state, job_id, completed);
    co_return support::Result<void>();
  }
  if (started->total_size_bytes) {
    JobChange total;
    total.total_bytes = *started->total_size_bytes;
    update_job(*state, job_id, total);
  }

  // The job id is text from the server; encoding it keeps it one path segment. Example: "a/b"
  // becomes "a%2Fb" and cannot change the path.
  const std::string status_url = base_url + std::string(pull.status_path) + encode_path_segment(*started->job_id);
  // These match what the job was just set to, so a first answer of "downloading" with 0 bytes is
  // no change and the stall time runs from here.
  std::string last_status = "downloading";
  std::uint64_t last_bytes = 0;
  runtime::Clock::time_point last_change = clock.now();
  runtime::Clock::time_point last_answer = last_change;

  for (;;) {
    co_await clock.sleep(limits.lmstudio_poll);
    http::Request poll = lm_request("GET", status_url, headers, limits.lmstudio_unanswered);
    Sent polled = co_await send_within(client, std::move(poll), no_silence_limit);
    http::Result<http::StreamResponse>& reply = std::get<0>(polled);
    if (!reply) co_return support::fail(std::move(reply).error().text);

    // Stays empty for a non-2xx, over-long or undecodable answer. Such a round skips the update,
    // leaves last_answer alone and goes straight to the time checks.
    std::optional<LmDownloadStatus> status;
    if (reply->is_success()) {
      BodyRead status_body = co_await read_bounded(*reply, kMaxLmAnswerBytes, no_silence_limit);
      support::Result<LmDownloadStatus> decoded = decode_bounded<LmDownloadStatus>(status_body);
      if (decoded) status = std::move(*decoded);
    }
    // Read after the answer has arrived, so the time spent on the request counts towards both
    // limits.
    const runtime::Clock::time_point now = clock.now();

    if (status) {
      const JobChange change = status_change(*status);
      update_job(*state, job_id, change);
      last_answer = now;
      // Both dereferences rely on status_change setting these two fields for every answer. A byte
      // count that drops counts as a change as well; a new total alone does not.
      if (*change.status != last_status || *change.downloaded_bytes != last_bytes) {
        last_status = *change.status;
        last_bytes = *change.downloaded_bytes;
        last_change = now;
      }
      // The end states are tested after update_job, so the job already shows the final status and
      // byte count when the run returns.
      if (last_status == "completed") co_return support::Result<void>();
      if (last_status == "failed" || last_status == "error")
        co_return support::fail(status->error ? std::move(*status->error) : std::string(kLmDownloadFailed));
    }
    // A readable answer has just set last_answer to `now`, so with a positive unanswered limit it
    // can fail only by the stall limit. With the defaults, an unchanged status and byte count is
    // tolerated for under 30 minutes, a lack of readable answers for under 2.
    if (now - last_answer >= limits.lmstudio_unanswered || now - last_change >= limits.lmstudio_stall)
      co_return support::fail(lmstudio_stalled_message(last_status));
  }
}

}  // namespace lumivane::registry::pull
