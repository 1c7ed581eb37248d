// The pass-through of an OpenAI event stream: the upstream bytes arrive in input-chosen pieces
// on the chunk channel and leave through stamp_sse_stream, which splits them into lines and
// stamps the data events (ChunkStamp::stamp_line). Line for line, the output must be the input
// with stampable data lines stamped and every other byte unchanged.
//
// Flags: bit 0 ends the stream with a StreamError; bits 1-3 choose the held-line bound.
#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_target.hpp"
#include "gateway/openai_contract.hpp"
#include "support/utf8.hpp"

namespace lumivane::fuzz {
namespace {

using namespace gateway::openai_contract;

struct Outcome {
  std::string body;
  bool failed = false;
  bool ended = false;
};

// Each item is made before the co_await that sends it: g++ 12 miscompiles an aggregate made
// with braces inside a co_await expression and passed by value to a coroutine
// (`co_await tx.send(StreamItem(StreamError{"..."}))`): its string is freed twice.
boost::asio::awaitable<void> produce(ChunkSender tx, std::vector<std::string_view> pieces, bool fail) {
  for (std::string_view piece : pieces) {
    StreamItem item(std::string{piece});
    if (!co_await tx.send(std::move(item))) co_return;
  }
  if (fail) {
    StreamItem item(StreamError{"upstream cut"});
    co_await tx.send(std::move(item));
  }
  tx.close();
}

boost::asio::awaitable<void> consume(web::BodyProducer body, Outcome& out) {
  for (int calls = 0;; ++calls) {
    std::optional<std::string> piece;
    try {
      piece = co_await body();
    } catch (const StreamFailure&) {
      out.failed = true;
    }
    if (out.failed) {
      check(!(co_await body()), "the stamped body went on after its failure");
      break;
    }
    if (!piece) break;
    out.body += *piece;
  }
  out.ended = true;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

// What a complete line becomes when it is held and stamped.
std::string stamped_form(const ChunkStamp& stamp, std::string_view line) {
  if (!line.starts_with("data: ")) return std::string(line);
  std::string_view raw = line;
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::optional<std::string> stamped =
      support::is_valid_utf8(raw) ? stamp.stamp_line(raw) : stamp.stamp_line(support::utf8_lossy(raw));
  if (!stamped) return std::string(line);
  check_json_object(std::string_view(*stamped).substr(6), "a stamped line that is not a JSON object");
  return std::move(*stamped);
}

}  // namespace
}  // namespace lumivane::fuzz

LUMIVANE_FUZZ_TARGET(sse_stamp) {
  using namespace lumivane;
  using namespace lumivane::gateway::openai_contract;
  using fuzz::check;
  static constexpr std::array<std::size_t, 8> kHeld = {kMaxHeldLine, 1, 8, 64, 256, 1024, 4096, 16384};

  const fuzz::Framed f = fuzz::frame(input);
  const bool fail = f.flags & 1;
  const std::size_t max_held = kHeld[(f.flags >> 1) & 7];
  const ChunkStamp stamp{"chatcmpl-fuzz", "fuzz/model", 1700000000};

  boost::asio::io_context io;
  auto [tx, rx] = make_chunk_channel();
  fuzz::Outcome out;
  boost::asio::co_spawn(io, fuzz::produce(std::move(tx), f.pieces, fail), boost::asio::detached);
  boost::asio::co_spawn(io, fuzz::consume(stamp_sse_stream(std::move(rx), stamp, max_held), out),
                        [](std::exception_ptr e) {
                          if (e) std::rethrow_exception(e);
                        });
  io.run();
  check(out.ended, "the stamped body did not end");
  check(out.failed == fail, "the stamped body did not fail exactly when the reader failed");

  const std::vector<std::string_view> in_lines = fuzz::lines_of(f.stream);
  const std::vector<std::string_view> out_lines = fuzz::lines_of(out.body);
  if (!fail) check(out_lines.size() == in_lines.size(), "the stamped body has a different number of lines");
  // On failure the body ends early: every complete line that went out must be right.
  const std::size_t complete = out_lines.size() - 1;
  check(complete < in_lines.size(), "the stamped body has more lines than the stream");
  for (std::size_t k = 0; k < complete; ++k) {
    const std::string_view in = in_lines[k];
    const std::string_view got = out_lines[k];
    if (got == in) {
      if (in.size() < max_held) check(fuzz::stamped_form(stamp, in) == in, "a stampable data line went out unstamped");
      continue;
    }
    check(fuzz::stamped_form(stamp, in) == got, "a line went out changed but not as stamped");
  }
  // The unterminated last line goes out unchanged (a failed body may have sent only part of it).
  if (!fail) {
    check(out_lines.back() == in_lines.back(), "the unterminated last line went out changed");
  } else {
    check(in_lines[complete].starts_with(out_lines.back()), "a cut-off line went out changed");
  }
}
