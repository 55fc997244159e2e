/*
 * Turns version text into a SemVer and puts two of them in order. Parsing cuts from the outside
 * in: build metadata after the plus sign is checked and dropped, the pre-release after the first
 * dash is split off, and what remains must be three numbers. Bad text gives nullopt rather than an
 * exception. Comparing relies on what parsing ensured, namely that numeric identifiers carry no
 * leading zeros.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace updater {

namespace {

bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifierChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, no leading zero, fits 64 bits.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  // A lone 0 passes but 01 does not; from_chars then reports a value past 64 bits as an error
  // instead of wrapping.
  if (!allDigits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  // Yields at least one part and keeps empty ones: "1..2" gives 1, an empty part and 2, which the
  // callers' checks then refuse.
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading zeros.
bool validIdentifiers(const std::vector<std::string_view>& identifiers, bool numericMayHaveLeadingZero) {
  for (const auto identifier : identifiers) {
    if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), isIdentifierChar)) return false;
    if (!numericMayHaveLeadingZero && allDigits(identifier) && identifier.size() > 1 && identifier.front() == '0')
      return false;
  }
  return true;
}

std::strong_ordering compareIdentifier(const std::string& a, const std::string& b) {
  const bool aNumeric = allDigits(a);
  const bool bNumeric = allDigits(b);
  // Digit strings are compared without converting them, so their length has no limit: 9 sorts
  // before 10 because it is shorter, and 10 before 11 by its text.
  if (aNumeric && bNumeric) {
    // Equal-length digit strings without leading zeros compare as numbers.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (aNumeric != bNumeric) return aNumeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parseSemVer(std::string_view text) {
  // The plus sign is cut first because metadata may itself hold a dash: 1.0.0+a-b has no
  // pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos && !validIdentifiers(split(text.substr(plus + 1), '.'), true)) return std::nullopt;
  text = text.substr(0, plus);

  std::vector<std::string_view> preRelease;
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    preRelease = split(text.substr(dash + 1), '.');
    if (!validIdentifiers(preRelease, false)) return std::nullopt;
    text = text.substr(0, dash);
  }

  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = parseNumber(core[0]);
  const auto minor = parseNumber(core[1]);
  const auto patch = parseNumber(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  // The identifiers are copied into strings here, since the views point into the caller's text.
  return SemVer{*major, *minor, *patch, std::vector<std::string>(preRelease.begin(), preRelease.end())};
}

std::strong_ordering compareSemVer(const SemVer& a, const SemVer& b) {
  if (const auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
    return order;
  // A release orders after any of its pre-releases.
  if (a.preRelease.empty() != b.preRelease.empty())
    return a.preRelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t common = std::min(a.preRelease.size(), b.preRelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compareIdentifier(a.preRelease[i], b.preRelease[i]); order != 0) return order;
  }
  // With all shared identifiers equal the shorter list comes first: rc before rc.1.
  return a.preRelease.size() <=> b.preRelease.size();
}

}  // namespace updater
