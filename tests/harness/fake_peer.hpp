#pragma once
// A scripted HTTP/1.1 server on loopback, standing in for an outside provider (Ollama,
// LM Studio, an OpenAI-compatible server, the Hugging Face Hub) in tests.
//
// It listens on an ephemeral port of 127.0.0.1 (or another loopback address), serves every
// connection on a thread of its own with plain blocking sockets, independent of the code
// under test and its event loop, records every request, and answers from a script per
// method and path:
//
//   FakePeer peer;
//   peer.on("GET", "/api/tags").json(200, R"({"models":[]})");
//   peer.on("POST", "/api/pull").stream({"{\"status\":\"a\"}\n", "{\"status\":\"b\"}\n"}, 50ms);
//   peer.on("GET", "/api/ps").delay(200ms).json(200, "{}");
//   peer.on("GET", "/hang").silent();
//   peer.on("GET", "/dyn").handle([](const RecordedRequest& r) { return Reply::text(200, r.query); });
//   ... peer.url() + "/api/tags" ...
//   EXPECT_EQ(peer.count("/api/tags"), 1u);
//
// Unscripted paths answer 404 with an empty body. Scripts may be changed at any time, from
// any thread. The destructor stops everything promptly (also silent and delayed answers).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace lumivane::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::string path;                                          // target before "?"
  std::string query;                                         // target after "?", without it ("" when none)
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // decoded when it was sent chunked

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// A latch a test opens to let a held part of a streamed answer go out.
class Gate {
 public:
  void open();
  // Until the gate is open or `timeout` has passed (so a failed test cannot hang the peer);
  // true when it is open.
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool open_ = false;
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Wait before answering anything (the client sees nothing until then).
  std::chrono::milliseconds delay{0};
  // Streamed answer: when set, the header goes out at once and then the chunks, sent with
  // chunked transfer coding, waiting `chunk_gap` between two chunks. An empty chunk sends
  // nothing but still takes its place in time ({"", "a"} with 200 ms: "a" after 200 ms).
  std::optional<std::vector<std::string>> chunks;
  std::chrono::milliseconds chunk_gap{0};
  // With a gate, the chunk at `held_from` and those after it wait until the gate opens.
  std::shared_ptr<Gate> gate;
  std::size_t held_from = 0;
  // Read the request, then never answer; the connection stays open until the client
  // closes it or the peer is destroyed.
  bool silent = false;
  // Read the request, then close the connection without answering.
  bool hangup = false;

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body);
};

class FakePeer {
 public:
  // Fluent script of one method and path; every call replaces that part of the script.
  class Route {
   public:
    Route& status(int code);
    Route& body(std::string text);
    Route& header(std::string name, std::string value);
    // Status and body, with Content-Type application/json.
    Route& json(int code, std::string body);
    // Status and body, with Content-Type text/plain.
    Route& text(int code, std::string body);
    Route& delay(std::chrono::milliseconds d);
    Route& stream(std::vector<std::string> chunks, std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    // The streamed chunks from index `from` on wait for the gate.
    Route& hold(std::shared_ptr<Gate> gate, std::size_t from);
    Route& silent();
    Route& hangup();
    // 302 (or `code`) with a Location header.
    Route& redirect(std::string location, int code = 302);
    Route& reply(Reply r);
    // Computes the answer per request (called on the connection's thread; any
    // delay, stream or silence of the returned Reply applies).
    Route& handle(std::function<Reply(const RecordedRequest&)> fn);

   private:
    friend class FakePeer;
    Route(FakePeer* peer, std::string key) : peer_(peer), key_(std::move(key)) {}
    template <class F>
    Route& edit(F&& f);
    FakePeer* peer_;
    std::string key_;
  };

  // `bind_host` is an IPv4 loopback address ("127.0.0.1", "127.0.0.2", ...).
  explicit FakePeer(std::string bind_host = "127.0.0.1");
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

  // Starts a fresh script for `method` ("GET", ..., or "*" for any method) and `path`
  // (matched exactly against the request's path, without the query).
  Route on(std::string method, std::string path);
  // Removes every script and every record.
  void reset();

  std::vector<RecordedRequest> requests() const;
  std::size_t count(std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // The most recent request to `path`.
  std::optional<RecordedRequest> last(std::string_view path) const;

  // Connections accepted so far.
  std::size_t connections() const;
  // Answers that the client cut short: it closed the connection while the peer was
  // waiting to answer, streaming, or staying silent.
  std::size_t client_aborts() const;
  // Body bytes written to clients so far (chunk framing not counted).
  std::size_t bytes_sent() const;

  // Wait (up to `timeout`) until the count reaches `n`; true when it did.
  bool wait_for_requests(std::string_view path, std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_client_aborts(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Script {
    Reply reply;
    std::function<Reply(const RecordedRequest&)> handler;
  };
  struct Connection;

  void accept_loop();
  void serve(int fd);
  std::optional<Reply> lookup(const RecordedRequest& req);
  void record(RecordedRequest req);

  std::string host_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Script> scripts_;
  std::vector<RecordedRequest> requests_;
  std::set<int> open_fds_;
  std::size_t connections_ = 0;
  std::size_t client_aborts_ = 0;
  std::size_t bytes_sent_ = 0;

  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A loopback port with nothing listening on it: connecting to it is refused. The same port
// every call; it stays taken (bound, never listening) until the process ends.
std::uint16_t closed_port();

// A loopback port whose listener never accepts and whose queue is full: a connection
// attempt hangs until the client's connect limit runs out.
class Blackhole {
 public:
  Blackhole();
  ~Blackhole();
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  std::uint16_t port() const { return port_; }
  std::string url() const;

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace lumivane::testing
