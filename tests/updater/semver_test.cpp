#include "updater/semver.h"

#include <gtest/gtest.h>

#include <string>

#include "updater/target.h"

namespace updater {
namespace {

int sign(std::strong_ordering order) {
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

TEST(SemVer, OrdersVersionsAsSemverDoes) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // the sign of a compared with b
  } cases[] = {
      {"0.5.0", "0.4.0", 1},
      {"0.4.0", "0.4.0", 0},
      {"0.3.9", "0.4.0", -1},
      {"1.0.0", "0.99.99", 1},
      {"0.4.10", "0.4.9", 1},
      {"10.0.0", "9.0.0", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-beta.2", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-rc.1", "0.9.9", 1},
      {"1.0.0+build.5", "1.0.0+build.7", 0},
      {"1.0.0-rc.1+build.1", "1.0.0-rc.1", 0},
      {"1.0.0-1", "1.0.0-a", -1},
      {"1.0.0-Z", "1.0.0-a", -1},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const auto a = parseSemVer(c.a);
    const auto b = parseSemVer(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sign(compareSemVer(*a, *b)), c.expected);
    EXPECT_EQ(sign(compareSemVer(*b, *a)), -c.expected);
  }
}

TEST(SemVer, ReadsTheParts) {
  const auto version = parseSemVer("1.22.333-rc.1.x-y+sha.5114f85");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 1u);
  EXPECT_EQ(version->minor, 22u);
  EXPECT_EQ(version->patch, 333u);
  EXPECT_EQ(version->preRelease, (std::vector<std::string>{"rc", "1", "x-y"}));
}

TEST(SemVer, RefusesWhatIsNotAVersion) {
  for (const char* text :
       {"",       "1",      "1.2",      "1.2.3.4",    "v1.2.3", "01.2.3",     "1.02.3",
        "1.2.03", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a..b", "1.2.3-a_b",
        " 1.2.3", "1.2.3 ", "-1.2.3",   "1.-2.3",     "a.b.c",  "1.2.x",      "18446744073709551616.0.0",
        "1..3"}) {
    EXPECT_FALSE(parseSemVer(text)) << '"' << text << '"';
  }
}

TEST(SemVer, AcceptsBuildMetadataWithLeadingZeros) {
  EXPECT_TRUE(parseSemVer("1.2.3+001.0a"));
}

TEST(Target, NamesOsAndCpu) {
  struct Case {
    Os os;
    Cpu cpu;
    const char* expected;
  } cases[] = {
      {Os::kLinux, Cpu::kX86_64, "linux-x86_64"},     {Os::kLinux, Cpu::kAarch64, "linux-aarch64"},
      {Os::kDarwin, Cpu::kAarch64, "darwin-aarch64"}, {Os::kDarwin, Cpu::kX86_64, "darwin-x86_64"},
      {Os::kWindows, Cpu::kX86_64, "windows-x86_64"}, {Os::kLinux, Cpu::kI686, "linux-i686"},
      {Os::kLinux, Cpu::kArmv7, "linux-armv7"},
  };
  for (const auto& c : cases) EXPECT_EQ(targetName(c.os, c.cpu), c.expected);
}

#if defined(__linux__) && defined(__x86_64__)
TEST(Target, ThisBuildIsLinuxX86_64) {
  EXPECT_EQ(buildTarget(), "linux-x86_64");
}
#endif

}  // namespace
}  // namespace updater
