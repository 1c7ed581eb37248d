#include "support/time.hpp"

#include <cstdio>

namespace lumivane::support {

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto ns_time = time_point_cast<nanoseconds>(time);
  const auto secs = floor<seconds>(ns_time);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const long long nanos = (ns_time - secs).count();  // 0 .. 999'999'999

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%03lld", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", nanos / 1'000);
    } else {
      n += std::snprintf(buf + n, sizeof buf - n, ".%09lld", nanos);
    }
  }
  std::string out(buf, static_cast<std::size_t>(n));
  out += "+00:00";
  return out;
}

std::string rfc3339_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now()).time_since_epoch().count();
}

std::string hex_nanos(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(nanos < 0 ? 0 : nanos));
  return buf;
}

}  // namespace lumivane::support
