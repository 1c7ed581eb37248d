// Release versions: what reads as a semantic version and how versions order.
#include "updater/version.hpp"

#include <gtest/gtest.h>

namespace lumivane::updater {
namespace {

TEST(UpdaterVersion, ReadsSemanticVersionsWithAnOptionalV) {
  // The last row's major number has twenty digits, more than 64 bits can hold, so it must be
  // refused rather than wrapped. A leading zero fails in a numeric pre-release part (1.2.3-01) as
  // in the core (01.2.3).
  const std::pair<const char*, bool> cases[] = {
      {"0.1.61", true},
      {"v0.1.62", true},
      {"V1.0.0", true},
      {"1.2.3-beta.2", true},
      {"1.2.3+build.7", true},
      {"1.2.3-rc.1+b", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-", false},
      {"1.2.3-01", false},
      {"1.2.3+", false},
      {"", false},
      {"v", false},
      {" 1.2.3", false},
      {"1.2.x", false},
      {"1..3", false},
      {"1.2.3-a..b", false},
      {"99999999999999999999.0.0", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_version(text).has_value(), ok) << text;
  EXPECT_FALSE(parse_version(std::string(65, '1')).has_value());
}

TEST(UpdaterVersion, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* ascending[] = {"0.1.60",      "0.1.61",        "v0.1.62-alpha",  "0.1.62-alpha.1", "0.1.62-alpha.beta",
                             "0.1.62-beta", "0.1.62-beta.2", "0.1.62-beta.11", "0.1.62-rc.1",    "0.1.62",
                             "0.2.0",       "0.10.0",        "1.0.0"};
  // Only neighbours are compared, 12 pairs from 13 entries. Each entry must parse, since the
  // optionals are dereferenced unchecked. Numeric parts compare as numbers: beta.2 precedes
  // beta.11, and 0.2.0 precedes 0.10.0, where text order would reverse both.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(*parse_version(ascending[i]), *parse_version(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  // Neither the v prefix nor build metadata takes part in equality.
  EXPECT_EQ(*parse_version("v0.1.61+build"), *parse_version("0.1.61"));
}

}  // namespace
}  // namespace lumivane::updater
