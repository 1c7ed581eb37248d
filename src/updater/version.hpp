#pragma once
// Release versions: semantic versions ("1.2.3", "1.2.3-beta.2+build.5"), with a leading "v"
// allowed, ordered by semantic-version precedence (build metadata ignored).
#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::updater {

struct Version {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty: a release

  // Precedence: major, minor, patch; then a pre-release sorts before its release, and
  // pre-release identifiers compare numerically when both are numbers, numbers before
  // words, words by ASCII, and a shorter list first when all shared identifiers are equal.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// None when `text` is not a semantic version. At most 64 characters.
std::optional<Version> parse_version(std::string_view text);

}  // namespace lumivane::updater
