// The bench's fake model server on loopback: streams N tokens as fast as the socket takes them,
// as OpenAI server-sent events (POST /v1/chat/completions) and as Ollama NDJSON (POST
// /api/chat), each `chunk` events to one write. It also answers what Lumivane asks an Ollama
// before a chat (/api/ps with the wanted context, /api/tags, /api/version, /v1/models).
//
//   fake_llm [--tokens N] [--chunk K] [--ctx CONTEXT] [--gap-ms MS]
//
// Prints "PORT <n>" once it listens and serves until its standard input closes. Single
// threaded, HTTP/1.1 with keep-alive, chunked answers.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// main fills these once before the event loop starts, and the coroutines only read them
// afterwards.
struct Options {
  int tokens = 100;
  // At least 1, as main enforces: stream_answer subtracts it from the tokens left and would never
  // finish with 0.
  int chunk = 1;
  int ctx = 4096;
  int gap_ms = 0;  // a pause between writes, to watch a stream arrive piece by piece
};
Options opts;

// Checked before each read, so a head can pass it by up to one 16 KiB read before the connection
// is dropped.
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lower-case hex without a prefix, the form a chunk size line takes: 300 gives "12c".
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Any status but 200 gets the reason "Not Found"; the callers pass only 200 and 404.
// Content-Length tells the client where the body ends, since the connection stays open after it.
std::string fixed_answer(int status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

const std::string kSseEvent =
    R"(data: {"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
    R"("choices":[{"index":0,"delta":{"content":" tok"},"finish_reason":null}]})"
    "\n\n";
const std::string kSseFirst =
    R"(data: {"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
    R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})"
    "\n\n";
// The finishing event and the [DONE] marker are one string, so they leave in the same HTTP chunk.
const std::string kSseLast =
    R"(data: {"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
    R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
    "\n\ndata: [DONE]\n\n";
const std::string kNdLine =
    R"({"model":"m","created_at":"2026-12-16T10:00:00.123456Z","message":{"role":"assistant","content":" tok"},"done":false})"
    "\n";
// Built on call and not as a constant like the lines above, because eval_count reports
// opts.tokens, which main sets after the constants are initialised.
std::string nd_last() {
  return R"({"model":"m","created_at":"2026-12-16T10:00:00.123456Z","message":{"role":"assistant","content":""},)"
         R"("done":true,"done_reason":"stop","total_duration":1000000,"load_duration":1,"prompt_eval_count":3,)"
         R"("prompt_eval_duration":1,"eval_count":)" +
         std::to_string(opts.tokens) + R"(,"eval_duration":1000000})" + "\n";
}

// Frames one HTTP chunk: "tok" becomes "3\r\ntok\r\n". The payload must not be empty, because a
// chunk of size 0 ends the body.
std::string chunked(const std::string& payload) { return hex(payload.size()) + "\r\n" + payload + "\r\n"; }

// Sends the head, then full groups of opts.chunk events, then one tail with the remainder and the
// closing event. With 10 tokens and a chunk of 4 that is two groups of 4 and a tail holding 2. If
// the chunk exceeds the token count, every token travels in the tail.
asio::awaitable<void> stream_answer(tcp::socket& socket, bool ndjson) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: ";
  head += ndjson ? "application/x-ndjson" : "text/event-stream";
  head += "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string& token = ndjson ? kNdLine : kSseEvent;
  std::string group;
  for (int i = 0; i < opts.chunk; ++i) group += token;
  // Framed once, so each pass of the loop sends the same bytes with no formatting or copying of
  // its own.
  const std::string group_chunk = chunked(group);
  std::string first = head;
  // The SSE role event comes on top of opts.tokens and shares the write of the head; an NDJSON
  // answer starts with the head alone.
  if (!ndjson) first += chunked(kSseFirst);
  co_await asio::async_write(socket, asio::buffer(first), asio::use_awaitable);
  int left = opts.tokens;
  asio::steady_timer pause(socket.get_executor());
  while (left >= opts.chunk) {
    // The pause comes before each full group, the first included, but not before the tail.
    if (opts.gap_ms > 0) {
      pause.expires_after(std::chrono::milliseconds(opts.gap_ms));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_await asio::async_write(socket, asio::buffer(group_chunk), asio::use_awaitable);
    left -= opts.chunk;
  }
  std::string tail;
  for (int i = 0; i < left; ++i) tail += token;
  tail += ndjson ? nd_last() : kSseLast;
  // The zero-size chunk ends the body, so the connection can carry another request.
  std::string end = chunked(tail) + "0\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(end), asio::use_awaitable);
}

// Owns the socket, which closes when the coroutine returns. buf outlives a single request: bytes
// read beyond one request are kept as the start of the next.
asio::awaitable<void> serve(tcp::socket socket) {
  std::string buf;
  char tmp[16 * 1024];
  try {
    for (;;) {
      std::size_t end;
      // Searches before reading, because the buffer may already hold a whole next head.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (buf.size() > kHeaderLimit) co_return;
        const std::size_t n = co_await socket.async_read_some(asio::buffer(tmp), asio::use_awaitable);
        buf.append(tmp, n);
      }
      const std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      const std::size_t sp1 = head.find(' ');
      // If no first space was found, sp1 + 1 wraps to 0 and this search starts at the front; the
      // check below then rejects the request.
      const std::size_t sp2 = head.find(' ', sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) co_return;
      const std::string method = head.substr(0, sp1);
      std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      if (const std::size_t q = path.find('?'); q != std::string::npos) path.resize(q);
      const std::string lhead = lower(head);
      std::size_t length = 0;
      // The leading line break makes the name match only at the start of a header line. The 17 is
      // the length of the searched text, and strtoul skips the space after the colon.
      if (const std::size_t p = lhead.find("\r\ncontent-length:"); p != std::string::npos)
        length = std::strtoul(lhead.c_str() + p + 17, nullptr, 10);
      if (lhead.find("\r\ntransfer-encoding:") != std::string::npos) co_return;  // not needed by our clients
      if (length > kBodyLimit) co_return;
      while (buf.size() < length) {
        const std::size_t n = co_await socket.async_read_some(asio::buffer(tmp), asio::use_awaitable);
        buf.append(tmp, n);
      }
      // The body is dropped unread; it had to be consumed so that the next head starts at the
      // front of buf.
      buf.erase(0, length);
      const bool close = lhead.find("\r\nconnection: close") != std::string::npos;

      // Stays empty for the two streamed answers, which have already written theirs, so the write
      // at the end is skipped.
      std::string fixed;
      if (method == "POST" && path == "/v1/chat/completions") {
        co_await stream_answer(socket, false);
      } else if (method == "POST" && path == "/api/chat") {
        co_await stream_answer(socket, true);
      } else if (path == "/api/ps") {
        fixed = fixed_answer(200, "application/json",
                             R"({"models":[{"name":"m","model":"m","size":1000,"digest":"abc","details":{},)"
                             R"("expires_at":"2099-01-01T00:00:00Z","size_vram":1000,"context_length":)" +
                                 std::to_string(opts.ctx) + "}]}");
      } else if (path == "/api/tags") {
        fixed = fixed_answer(200, "application/json",
                             R"({"models":[{"name":"m","model":"m","modified_at":"2026-12-16T10:00:00Z",)"
                             R"("size":1000,"digest":"abc","details":{"format":"gguf","family":"llama",)"
                             R"("parameter_size":"1B","quantization_level":"Q4_0"}}]})");
      } else if (path == "/api/version") {
        fixed = fixed_answer(200, "application/json", R"({"version":"0.12.0"})");
      } else if (path == "/v1/models") {
        fixed = fixed_answer(200, "application/json", R"({"object":"list","data":[{"id":"m","object":"model"}]})");
      } else {
        fixed = fixed_answer(404, "application/json", R"({"error":"not found"})");
      }
      if (!fixed.empty()) co_await asio::async_write(socket, asio::buffer(fixed), asio::use_awaitable);
      if (close) co_return;
    }
  } catch (const std::exception&) {
    // The peer went away: nothing to do.
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    // Turns off Nagle's algorithm, so small writes are not held back to be merged.
    socket.set_option(tcp::no_delay(true));
    // Each connection runs as its own coroutine, so a long stream does not keep the loop from
    // accepting the next.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Options come as key and value pairs; a last key without a value is ignored, and so is an
  // unknown pair.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (key == "--tokens") opts.tokens = std::max(0, value);
    if (key == "--chunk") opts.chunk = std::max(1, value);
    if (key == "--ctx") opts.ctx = value;
    if (key == "--gap-ms") opts.gap_ms = std::max(0, value);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Raises the soft descriptor limit to the hard one, since each open connection takes a
    // descriptor.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  asio::io_context io(1);
  // Port 0 lets the system pick a free port, which the PORT line reports. std::endl flushes that
  // line, so a reader on a pipe gets it at once.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(4096);
  asio::co_spawn(io, accept_loop(acceptor), asio::detached);
  std::cout << "PORT " << acceptor.local_endpoint().port() << std::endl;
  // Serves until standard input closes (a reader thread of its own, never the loop's).
  std::thread watcher([&io] {
    char b[256];
    // The bytes are discarded; end of input (0) or an error (negative) ends the loop.
    while (::read(STDIN_FILENO, b, sizeof b) > 0) {
    }
    io.stop();
  });
  io.run();
  // A std::thread still joinable at its destruction would terminate the program.
  watcher.join();
  return 0;
}
