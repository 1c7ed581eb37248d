#pragma once
// Reading the answers of the providers' download APIs within bounds: a body is read up to a
// size limit, and (for a streamed answer) a peer that goes silent for too long is given up on.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "runtime/clock.hpp"

namespace lumivane::registry::pull {

// The most of a refusal's body that is read into its failure message.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// The peer sent nothing for the silence limit.
struct Silence {};

// How long a peer may stay silent, on which clock.
struct SilenceLimit {
  runtime::Clock* clock;
  runtime::Clock::duration limit;
};

// The next piece of the body (nullopt at its end) or its read error, or Silence when the limit
// ran out first (the transfer is then stopped).
using NextPiece = std::variant<http::Result<std::optional<std::string>>, Silence>;
boost::asio::awaitable<NextPiece> next_piece(http::StreamResponse& response, std::optional<SilenceLimit> silence);

// The answer sent, or Silence when no answer began within the limit (the request is then
// dropped).
using Sent = std::variant<http::Result<http::StreamResponse>, Silence>;
boost::asio::awaitable<Sent> send_within(const http::Client& client, http::Request request,
                                         std::optional<SilenceLimit> silence);

struct BoundedBody {
  std::string bytes;        // at most the limit
  bool over_limit = false;  // more followed (and was not read)
};
using BodyRead = std::variant<http::Result<BoundedBody>, Silence>;
// The rest of the body, up to `max_bytes`; reading stops there.
boost::asio::awaitable<BodyRead> read_bounded(http::StreamResponse& response, std::size_t max_bytes,
                                              std::optional<SilenceLimit> silence);

// "10 minutes", "1 minute", "90 seconds", "250 ms".
std::string describe_span(std::chrono::milliseconds span);

}  // namespace lumivane::registry::pull
