#pragma once
// gzip (RFC 1952) of a text in memory, for answers sent with Content-Encoding: gzip.
#include <string>
#include <string_view>

namespace lumivane::support {

// The gzip form of `data` (zlib's default level). Throws std::runtime_error when zlib fails
// (out of memory).
std::string gzip(std::string_view data);

}  // namespace lumivane::support
