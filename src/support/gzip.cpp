/*
 * Compresses a whole text in memory into gzip form, running zlib's deflate in a loop over an
 * output buffer sized by an estimate and cut to the written length at the end.
 */
#include "support/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace lumivane::support {

std::string gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits, +16 for the gzip header and trailer.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: zlib could not start");
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  std::size_t written = 0;
  std::string_view rest = data;
  // avail_in and avail_out are 32 bits wide: longer texts go in pieces.
  constexpr std::size_t kPiece = std::numeric_limits<uInt>::max();
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (zs.avail_in == 0 && !rest.empty()) {
      const std::size_t n = std::min(rest.size(), kPiece);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rest.data()));
      zs.avail_in = static_cast<uInt>(n);
      rest.remove_prefix(n);
    }
    // Growing here keeps avail_out above zero; without room deflate would return Z_BUF_ERROR,
    // which ends the loop as a failure.
    if (written == out.size()) out.resize(out.size() * 2 + 64);
    const std::size_t room = std::min(out.size() - written, kPiece);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    zs.avail_out = static_cast<uInt>(room);
    // Z_FINISH starts with the last piece; Z_OK then means that more room is needed. Empty input
    // finishes at once.
    rc = deflate(&zs, rest.empty() ? Z_FINISH : Z_NO_FLUSH);
    written += room - zs.avail_out;
  }
  // Runs before the check so that a failed run releases zlib's state too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: zlib failed");
  out.resize(written);
  return out;
}

}  // namespace lumivane::support
