#include "shell/helper_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::UnorderedElementsAre;

TEST(HelperEnvironment, KeepsWhatTheWorkersLibrariesReadAndNothingElse) {
  struct Case {
    const char* name;
    bool passed;
  } cases[] = {
      {"HOME", true},          {"PGHOST", true},          {"PGPASSFILE", true},     {"PGSSLROOTCERT", true},
      {"LANG", true},          {"LC_ALL", true},          {"TZ", true},             {"https_proxy", true},
      {"NO_PROXY", true},      {"SSL_CERT_FILE", true},   {"SSL_CERT_DIR", true},   {"LD_PRELOAD", false},
      {"LD_LIBRARY_PATH", false}, {"LD_DEBUG_OUTPUT", false}, {"MEMUSAGE_OUTPUT", false}, {"MALLOC_CHECK_", false},
      {"GIO_EXTRA_MODULES", false}, {"PATH", false},      {"PG", false},            {"LC_", false},
      {"CMD_TO_RUN", false},   {"DB_QUERY", false},       {"HTTP_PROXY", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::isPassedThroughVariable(c.name), c.passed) << c.name;
}

TEST(HelperEnvironment, StartsCleanWithThePagesVariablesOnTop) {
  const std::vector<std::string> inherited{"HOME=/home/me", "LD_PRELOAD=/tmp/evil.so", "PGHOST=db.local",
                                           "CMD_TO_RUN=leftover", "PATH=/usr/bin", "LANG=C.UTF-8", "broken",
                                           "=nameless"};
  EXPECT_THAT(shell::helperEnvironment(inherited, {{"CMD_TO_RUN", "execQuery"}, {"DB_QUERY", "select 1"}}),
              UnorderedElementsAre("HOME=/home/me", "PGHOST=db.local", "LANG=C.UTF-8", "CMD_TO_RUN=execQuery",
                                   "DB_QUERY=select 1"));
}

}  // namespace
