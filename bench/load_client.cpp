// The bench's load client: opens C concurrent streaming chats against one HTTP/1.1 endpoint
// and records per stream the time from request sent to the first data line (TTFT), the time
// to the end of the answer, the data lines (chunks) and errors (status, reset, truncated body,
// timeout). Prints one JSON object with the figures.
//
//   load_client --port P --path /v1/chat/completions --model m --format sse|ndjson -c C
//               [--timeout S] [--rss-pid PID] [--label NAME] [--rounds R]
//
// --rounds runs the C streams R times one round after the other (for C = 1, a median of
// one sample says little) and reports over every stream of every round.
//
// A stream counts as complete when an SSE answer gave "data: [DONE]" or an NDJSON answer a
// line with "done":true, and the chunked body ended. One thread; every stream has the run's
// deadline.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes each await return its error code as the first tuple element instead of throwing, so
// one_stream can name the step that failed.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Written by main before any stream starts and only read after that.
struct Options {
  int port = 0;
  std::string path = "/v1/chat/completions";
  std::string model = "m";
  bool ndjson = false;
  int concurrency = 1;
  int timeout_s = 120;
  // 0 switches memory sampling off.
  int rss_pid = 0;
  int rounds = 1;
  std::string label;
};
Options opts;

// A time of -1 means that point was not reached. A failed stream may still hold a TTFT and chunks:
// main adds its chunks to the total but leaves its times out of the percentiles.
struct StreamResult {
  double ttft_ms = -1;
  double total_ms = -1;
  long chunks = 0;
  std::string error;  // empty when the stream completed
};

// Chunked transfer decoding and line splitting of one answer body.
class BodyReader {
 public:
  explicit BodyReader(bool chunked) : chunked_(chunked) {}

  // Feeds raw body bytes; calls on_line(line) for each complete line. False on a malformed body.
  template <class F>
  bool feed(std::string_view in, F&& on_line) {
    // Without chunked framing all bytes are data and ended() stays false; the caller then takes
    // the end of the connection as the end of the body.
    if (!chunked_) {
      lines(in, on_line);
      return true;
    }
    // Input may be cut anywhere, so the state lives in the members. Fed "5\r\nhe" and then
    // "llo\r\n0\r\n\r\n", the first call passes on "he" and leaves remaining_ at 3; the second
    // passes on "llo", skips the line break and ends at the zero size.
    while (!in.empty() && !ended_) {
      if (remaining_ > 0) {
        const std::size_t take = std::min<std::size_t>(remaining_, in.size());
        lines(in.substr(0, take), on_line);
        in.remove_prefix(take);
        remaining_ -= take;
        // The line break after the data belongs to the framing; the line branch below consumes it
        // without reading it as a size.
        if (remaining_ == 0) expect_crlf_ = true;
        continue;
      }
      // A size line (or the CRLF after a chunk's data).
      const std::size_t nl = in.find('\n');
      if (nl == std::string_view::npos) {
        size_line_.append(in);
        // A size line split between reads is collected here; the limit stops input that is not
        // chunked from piling up.
        if (size_line_.size() > 64) return false;
        return true;
      }
      size_line_.append(in.substr(0, nl));
      in.remove_prefix(nl + 1);
      if (expect_crlf_) {
        expect_crlf_ = false;
        size_line_.clear();
        continue;
      }
      char* end = nullptr;
      // Parsing stops at the carriage return, or at a chunk extension after a semicolon; no hex
      // digit at all makes the body malformed.
      const unsigned long size = std::strtoul(size_line_.c_str(), &end, 16);
      if (end == size_line_.c_str()) return false;
      size_line_.clear();
      if (size == 0) {
        // The body counts as ended at the zero size itself; what follows it is not read.
        ended_ = true;
      } else {
        remaining_ = size;
      }
    }
    return true;
  }
  bool ended() const { return ended_; }

 private:
  // Splits data at newlines and carries an unfinished line over in partial_: "ab\ncd" and then
  // "e\n" yield "ab" and "cde". The view given to on_line points into the input or into partial_,
  // so it holds only during the call.
  template <class F>
  void lines(std::string_view data, F& on_line) {
    while (!data.empty()) {
      const std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        partial_.append(data);
        return;
      }
      if (partial_.empty()) {
        on_line(data.substr(0, nl));
      } else {
        partial_.append(data.substr(0, nl));
        on_line(std::string_view(partial_));
        partial_.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }

  bool chunked_;
  bool ended_ = false;
  bool expect_crlf_ = false;
  // Data bytes still to come in the current chunk; 0 means a framing line is next.
  std::size_t remaining_ = 0;
  std::string size_line_;
  std::string partial_;
};

// "Connection: close" asks the server to close after the answer, which is how a body without
// chunked framing shows its end.
std::string request_text() {
  const std::string body =
      R"({"model":")" + opts.model + R"(","stream":true,"messages":[{"role":"user","content":"Say something."}]})";
  return "POST " + opts.path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Shares ownership with the coroutines, so the deadline handler in main can close every socket of
// the round.
std::vector<std::shared_ptr<tcp::socket>> open_sockets;
asio::steady_timer* sampler_timer = nullptr;  // woken when the round's last stream ends

// out, left and all_done refer to variables of main's round, which stay alive until io.run()
// returns. Each return is preceded by one call of finish, which keeps the count in left right.
asio::awaitable<void> one_stream(tcp::endpoint ep, std::shared_ptr<tcp::socket> socket, StreamResult& out, int& left,
                                 asio::steady_timer& all_done) {
  const std::string request = request_text();
  auto finish = [&](std::string error) {
    out.error = std::move(error);
    // The last stream cancels the deadline and wakes the sampler; otherwise io.run() would wait
    // for those timers after the work is done.
    if (--left == 0) {
      all_done.cancel();
      if (sampler_timer != nullptr) sampler_timer->cancel();
    }
  };
  auto [connect_ec] = co_await socket->async_connect(ep, kTuple);
  if (connect_ec) {
    finish("connect");
    co_return;
  }
  socket->set_option(tcp::no_delay(true));
  // Taken after the connect, so the times cover sending the request and the answer, not the
  // connection setup.
  const Clock::time_point t0 = Clock::now();
  auto [write_ec, written] = co_await asio::async_write(*socket, asio::buffer(request), kTuple);
  if (write_ec) {
    finish("write");
    co_return;
  }
  std::string head;
  char buf[16 * 1024];
  std::size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), kTuple);
    if (ec) {
      // The deadline closes the socket, which aborts the pending read with this code; other errors
      // come from the connection itself.
      finish(ec == asio::error::operation_aborted ? "timeout" : "reset");
      co_return;
    }
    head.append(buf, n);
    header_end = head.find("\r\n\r\n");
    if (head.size() > 65536) {
      finish("header");
      co_return;
    }
  }
  // In "HTTP/1.1 200 OK" the status starts at offset 9, and atoi stops at the space after it.
  const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  if (status != 200) {
    finish("status " + std::to_string(status));
    co_return;
  }
  std::string lower = head.substr(0, header_end);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
  BodyReader body(chunked);
  bool done = false;
  // Every non-empty NDJSON line counts as a chunk, the done line included. For SSE every data line
  // counts except [DONE], so events without text, such as the role event, are counted too.
  auto on_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (opts.ndjson) {
      if (line.empty()) return;
      if (out.ttft_ms < 0) out.ttft_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ++out.chunks;
      if (line.find("\"done\":true") != std::string_view::npos) done = true;
      return;
    }
    if (!line.starts_with("data:")) return;
    if (line.find("[DONE]") != std::string_view::npos) {
      done = true;
      return;
    }
    if (out.ttft_ms < 0) out.ttft_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++out.chunks;
  };
  // The last read of the head may already hold the start of the body, which must go through the
  // reader first.
  if (!body.feed(std::string_view(head).substr(header_end + 4), on_line)) {
    finish("framing");
    co_return;
  }
  while (!(chunked ? body.ended() : false)) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), kTuple);
    // End of file is the regular end only without chunked framing; in a chunked body it falls
    // through to "truncated".
    if (ec == asio::error::eof && !chunked) break;
    if (ec) {
      finish(ec == asio::error::operation_aborted ? "timeout" : ec == asio::error::eof ? "truncated" : "reset");
      co_return;
    }
    if (!body.feed(std::string_view(buf, n), on_line)) {
      finish("framing");
      co_return;
    }
  }
  out.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  boost::system::error_code ignored;
  socket->close(ignored);
  // A body that ended properly but never showed its done marker is an error as well.
  finish(done ? "" : "truncated");
}

// Reads the resident size in KiB from Linux's /proc; 0 if the process is gone or has no such line.
long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Samples every 50 ms, 20 times a second, so the bound of 20 * timeout_s covers about the
// deadline: 2400 samples for 120 s. max_rss is not reset between rounds, so it is the peak of the
// whole run.
asio::awaitable<void> sample_rss(long& max_rss, const int& left) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  sampler_timer = &timer;
  for (int i = 0; i < 20 * opts.timeout_s && left > 0; ++i) {
    max_rss = std::max(max_rss, rss_kib(opts.rss_pid));
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(kTuple);
  }
  sampler_timer = nullptr;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--port") opts.port = std::atoi(value.c_str());
    if (key == "--path") opts.path = value;
    if (key == "--model") opts.model = value;
    if (key == "--format") opts.ndjson = value == "ndjson";
    if (key == "-c") opts.concurrency = std::max(1, std::atoi(value.c_str()));
    if (key == "--timeout") opts.timeout_s = std::max(1, std::atoi(value.c_str()));
    if (key == "--rss-pid") opts.rss_pid = std::atoi(value.c_str());
    if (key == "--label") opts.label = value;
    if (key == "--rounds") opts.rounds = std::clamp(std::atoi(value.c_str()), 1, 1000);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Every concurrent stream needs a descriptor, so the soft limit is raised to the hard one.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  asio::io_context io(1);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(opts.port));
  std::vector<StreamResult> results;
  long max_rss = 0;
  // Read before the first stream starts, as the baseline for the peak.
  const long rss_before = opts.rss_pid > 0 ? rss_kib(opts.rss_pid) : 0;
  const Clock::time_point start = Clock::now();
  for (int round = 0; round < opts.rounds; ++round) {
    // Sized up front and not resized, because the streams hold references to its elements.
    std::vector<StreamResult> batch(static_cast<std::size_t>(opts.concurrency));
    int left = opts.concurrency;
    asio::steady_timer all_done(io);
    // Each round gets the full timeout anew.
    all_done.expires_after(std::chrono::seconds(opts.timeout_s));
    open_sockets.clear();
    for (int i = 0; i < opts.concurrency; ++i) {
      auto socket = std::make_shared<tcp::socket>(io);
      open_sockets.push_back(socket);
      // Only queues the stream; none runs until io.run() below, so all are set up before the first
      // connects.
      asio::co_spawn(io, one_stream(ep, socket, batch[static_cast<std::size_t>(i)], left, all_done), asio::detached);
    }
    if (opts.rss_pid > 0) asio::co_spawn(io, sample_rss(max_rss, left), asio::detached);
    // The deadline: whatever still runs then is cut and counted as a timeout.
    all_done.async_wait([&](boost::system::error_code) {
      // This also runs when the last stream cancels the timer; the streams are over by then, and
      // it closes the sockets that failed ones left open.
      for (auto& s : open_sockets) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    });
    // Once run() has returned for lack of work the context counts as stopped; without restart()
    // the next round's run() would return at once.
    io.restart();
    io.run();
    results.insert(results.end(), batch.begin(), batch.end());
  }
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> ttft;
  std::vector<double> total;
  long chunks = 0;
  int errors = 0;
  std::map<std::string, int> kinds;
  for (const StreamResult& r : results) {
    chunks += r.chunks;
    if (!r.error.empty()) {
      ++errors;
      ++kinds[r.error];
      continue;
    }
    ttft.push_back(r.ttft_ms);
    total.push_back(r.total_ms);
  }
  std::string kind_text = "{";
  for (const auto& [k, n] : kinds) {
    // A length above 1 means an entry already follows the brace, so a comma is due.
    if (kind_text.size() > 1) kind_text += ",";
    kind_text += "\"" + k + "\":" + std::to_string(n);
  }
  kind_text += "}";
  std::printf(
      "{\"label\":\"%s\",\"c\":%d,\"ok\":%zu,\"errors\":%d,\"error_kinds\":%s,\"ttft_ms\":{\"median\":%.3f,"
      "\"p99\":%.3f},\"total_ms\":{\"median\":%.3f,\"p99\":%.3f},\"chunks\":%ld,\"wall_s\":%.3f,"
      "\"chunks_per_s\":%.0f,\"rss_before_kib\":%ld,\"rss_max_kib\":%ld}\n",
      opts.label.c_str(), opts.concurrency, ttft.size(), errors, kind_text.c_str(), percentile(ttft, 0.5),
      percentile(ttft, 0.99), percentile(total, 0.5), percentile(total, 0.99), chunks, wall_s,
      wall_s > 0 ? static_cast<double>(chunks) / wall_s : 0.0, rss_before, max_rss);
  // A single failed stream makes the exit status 1, so a calling script can notice it.
  return errors == 0 ? 0 : 1;
}
