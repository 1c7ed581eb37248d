#pragma once
// Small pieces the model details use for their outside requests: ids turned into path
// segments of an address, and bodies read with a size bound.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "support/result.hpp"

namespace lumivane::registry::details_io {

// `text` percent-encoded as one path segment: every byte but the unreserved ones
// (A-Z a-z 0-9 - . _ ~) becomes %XX, so "/", "?", "#" and "%" stay inside the segment.
std::string encode_path_segment(std::string_view text);

// Whether `text` may stand as one segment of a requested path: not empty, not "." or "..".
bool is_requestable_segment(std::string_view text) noexcept;

// The path of a repository id ("owner/repo"), each "/"-separated part encoded as a segment and
// the "/" kept as separators; none when a part is empty, "." or "..".
std::optional<std::string> repo_path(std::string_view repo_id);

// Why a body could not be read: the transfer failed (`text` is the client's), or the body is
// longer than the limit (`too_long`; `text` is "longer than {limit} bytes").
struct ReadFailure {
  bool too_long = false;
  std::string text;
};

// The body whole, at most `limit` bytes; reading stops (and the transfer with it) as soon as
// the body grows beyond the limit.
boost::asio::awaitable<support::Result<std::string, ReadFailure>> read_bounded(http::StreamResponse& response,
                                                                               std::size_t limit);

}  // namespace lumivane::registry::details_io
