#pragma once
// Time stamps made by this application: RFC 3339 text in UTC and Unix seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumivane::support {

// RFC 3339 in UTC with the offset written "+00:00" (never "Z"). The fraction of a second is
// written only when it is not zero, with 3, 6 or 9 digits: the fewest that show all its
// non-zero digits. 2025-01-01T10:00:00+00:00, 2025-01-01T10:00:00.500+00:00,
// 2025-01-01T10:00:00.000001500+00:00.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// rfc3339_utc of the current time, to the nanosecond the system clock gives.
std::string rfc3339_now();

// Whole seconds since 1970-01-01T00:00:00Z (rounded down).
std::int64_t unix_seconds_now();

// The time since the Unix epoch in nanoseconds as lower-case hexadecimal (0 before the
// epoch): the unique part of made-up completion and tool-call ids.
std::string hex_nanos(std::chrono::system_clock::time_point now);

// RFC 3339 time stamp ("2024-05-01T10:00:00.123456789Z", "...+02:00") as a UTC instant; none
// when the text is not one or lies outside what 64-bit nanoseconds hold.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text);

}  // namespace lumivane::support
