/*
 * Converts between system-clock instants and text, in both directions, with plain integer
 * arithmetic. Formatting splits an instant into day, time of day and nanoseconds and writes
 * fixed-width fields into a stack buffer. Parsing checks the fixed positions first, then walks an
 * optional fraction and a required offset, and combines the fields into nanoseconds since the
 * epoch. The functions share no state.
 */
#include "support/time.hpp"

#include <cstdio>
#include <cstring>
#include <limits>

namespace lumivane::support {

namespace {

// Writes `value` as exactly `width` decimal digits (zero-padded; value < 10^width).
char* put_digits(char* at, long long value, int width) {
  // Fills from the right, since value % 10 yields the last digit first: 7 with width 2 becomes
  // "07". No terminator is written; the returned pointer is where the next field starts.
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

}  // namespace

// Called for every streamed answer's timestamps, so written out by hand (snprintf costs more
// than the rest of the work together).
std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns_time = time_point_cast<nanoseconds>(time);
  // floor rounds toward the past, so instants before 1970 still get a non-negative fraction: -0.25
  // s becomes second -1 plus 750'000'000 ns.
  const auto secs = floor<seconds>(ns_time);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const long long nanos = (ns_time - secs).count();  // 0 .. 999'999'999

  char buf[48];
  char* p = buf;
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {  // outside what four digits hold: the general path
    p += std::snprintf(p, 16, "%04d", year);
  } else {
    p = put_digits(p, year, 4);
  }
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  p = put_digits(p, hms.hours().count(), 2);
  *p++ = ':';
  p = put_digits(p, hms.minutes().count(), 2);
  *p++ = ':';
  p = put_digits(p, hms.seconds().count(), 2);
  if (nanos != 0) {
    *p++ = '.';
    // Tries the shortest form first: 500'000'000 ns gives ".500", 1'500'000 ns gives ".001500" and
    // 1'500 ns gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      p = put_digits(p, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      p = put_digits(p, nanos / 1'000, 6);
    } else {
      p = put_digits(p, nanos, 9);
    }
  }
  std::memcpy(p, "+00:00", 6);
  p += 6;
  return std::string(buf, static_cast<std::size_t>(p - buf));
}

std::string rfc3339_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

std::string hex_nanos(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  char buf[32];
  // A negative count would turn into a huge unsigned number, so it is clamped to 0 first. A count
  // of 4095 gives "fff".
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(nanos < 0 ? 0 : nanos));
  return buf;
}

namespace {

// Reads exactly n ASCII digits at pos; signs and spaces are refused. The length is checked before
// any access, and out is written only on success.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = pos; k < pos + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The order matters: the size test comes before s[4] and the later direct indexing, which
  // reaches no further than index 16.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; the sum below carries it over, so 23:59:60Z equals
  // 00:00:00Z of the next day.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t fraction_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first_digit = pos;
    // Weight of the first fraction digit in nanoseconds: ".25" adds 2 * 100000000 + 5 * 10000000 =
    // 250000000. After nine digits the weight has been divided down to 0.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction_ns += (s[pos] - '0') * scale;  // digits past the ninth add 0
      scale /= 10;
      ++pos;
    }
    // A "." must be followed by at least one digit.
    if (pos == first_digit) return std::nullopt;
  }
  std::int64_t offset_seconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 10:00:00+02:00
    // becomes 08:00:00 UTC.
    offset_seconds = (s[pos] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the offset makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;

  const std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  // One whole second is held back from the 64-bit range, so neither the multiplication nor adding
  // a fraction below one second can overflow.
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (secs > LIMIT || secs < -LIMIT) return std::nullopt;
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(secs * 1000000000 + fraction_ns));
}

}  // namespace lumivane::support
