#include "support/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace lumivane::support {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
  return time_point_cast<system_clock::duration>(day + since_midnight);
}

TEST(Rfc3339, FractionUsesFewestOfThreeSixOrNineDigits) {
  const sys_days d = 2025y / January / 1;
  const struct {
    nanoseconds t;
    const char* expected;
  } cases[] = {
      {10h, "2025-01-01T10:00:00+00:00"},
      {10h + 500ms, "2025-01-01T10:00:00.500+00:00"},
      {10h + 120ms, "2025-01-01T10:00:00.120+00:00"},
      {10h + 123456us, "2025-01-01T10:00:00.123456+00:00"},
      {10h + 100us, "2025-01-01T10:00:00.000100+00:00"},
      {10h + 1500ns, "2025-01-01T10:00:00.000001500+00:00"},
      {10h + 1ns, "2025-01-01T10:00:00.000000001+00:00"},
      {23h + 59min + 59s + 999999999ns, "2025-01-01T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(at(d, c.t)), c.expected);
}

TEST(Rfc3339, CalendarEdges) {
  EXPECT_EQ(rfc3339_utc(at(2024y / February / 29, 0ns)), "2024-02-29T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
  // Before the epoch the second is rounded down, the fraction stays positive.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{} - 500ms), "1969-12-31T23:59:59.500+00:00");
}

TEST(Rfc3339, NowIsCurrentUtc) {
  const auto before = unix_seconds_now();
  const std::string now = rfc3339_now();
  const auto sys_before = std::time(nullptr);
  EXPECT_THAT(
      now, testing::MatchesRegex(
               R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00)"));
  EXPECT_LE(std::abs(before - static_cast<std::int64_t>(sys_before)), 1);

  std::tm tm{};
  const std::time_t t = before;
  gmtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  if (tm.tm_hour != 23 || tm.tm_min != 59) {  // not across midnight
    EXPECT_EQ(now.substr(0, 10), date);
  }
}

}  // namespace
}  // namespace lumivane::support
