#include "support/uuid.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumivane::support {

namespace {

// Each call into the generator costs several microseconds (locks, a fork check, the DRBG's own
// round), so the bytes of 32 UUIDs are drawn at once; a thread takes from its own stock.
struct RandomStock {
  unsigned char bytes[16 * 32];
  std::size_t used = sizeof bytes;

  // Copies the next 16 bytes to `out` and wipes them from the stock.
  void take16(unsigned char* out) {
    if (used == sizeof bytes) {
      if (RAND_bytes(bytes, sizeof bytes) != 1) {
        char err[256] = "unknown error";
        if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, err, sizeof err);
        std::fprintf(stderr, "lumivane: the secure random generator failed (%s); cannot make a UUID\n", err);
        std::abort();
      }
      used = 0;
    }
    std::memcpy(out, bytes + used, 16);
    std::memset(bytes + used, 0, 16);
    used += 16;
  }
};

}  // namespace

std::string new_uuid_v4() {
  thread_local RandomStock stock;
  unsigned char b[16];
  stock.take16(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant

  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(36, '-');  // the dashes stay at 8, 13, 18 and 23
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = HEX[b[i] >> 4];
    out[at++] = HEX[b[i] & 0x0f];
  }
  return out;
}

}  // namespace lumivane::support
