#include "support/uuid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace lumivane::support {
namespace {

TEST(Uuid, LowerCaseHyphenatedVersion4Rfc4122Variant) {
  std::set<std::string> seen;
  std::set<char> variant_digits;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_THAT(id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    seen.insert(id);
    variant_digits.insert(id[19]);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // All four variant digits show up: only the top two bits are fixed.
  EXPECT_EQ(variant_digits.size(), 4u);
}

}  // namespace
}  // namespace lumivane::support
