#pragma once

// Semantic versions (semver.org 2.0): MAJOR.MINOR.PATCH, an optional
// pre-release after "-" and build metadata after "+", which ordering ignores.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> preRelease;  // dot-separated identifiers; empty for a release
};

// Nothing when `text` is not a valid version.
std::optional<SemVer> parseSemVer(std::string_view text);

// Precedence as semver defines it: a pre-release orders before its release.
std::strong_ordering compareSemVer(const SemVer& a, const SemVer& b);

}  // namespace updater
