// The worker's start: choosing the command and checking its variables in order.

#include <gtest/gtest.h>

#include "sidecar.h"

using namespace testing_support;

TEST(Dispatch, FatalBeforeAnyWork) {
  struct Case {
    Environment variables;
    std::string message;
  } cases[] = {
      {{}, "CMD_TO_RUN environment variable is not set"},
      {{{"CMD_TO_RUN", ""}}, "CMD_TO_RUN environment variable is not set"},
      {{{"CMD_TO_RUN", "execquery"}}, "Invalid value for CMD_TO_RUN"},
      {{{"CMD_TO_RUN", "EXECQUERY"}}, "Invalid value for CMD_TO_RUN"},
      {{{"CMD_TO_RUN", " oai"}}, "Invalid value for CMD_TO_RUN"},
      {{{"CMD_TO_RUN", "oai "}}, "Invalid value for CMD_TO_RUN"},
      // The first failing check ends the run.
      {{{"CMD_TO_RUN", "execQuery"}, {"DB_URL", ""}, {"DB_QUERY", ""}}, "DB_URL environment variable is not set"},
      {{{"CMD_TO_RUN", "execQuery"}, {"DB_URL", "host=x"}}, "DB_QUERY environment variable is not set"},
      // A command ignores the other command's variables.
      {{{"CMD_TO_RUN", "oai"}, {"DB_URL", "host=x"}, {"ENDPOINT", ""}}, "ENDPOINT environment variable is not set"},
      {{{"CMD_TO_RUN", "execQuery"}, {"ENDPOINT", "http://x"}, {"DB_QUERY", "select 1"}},
       "DB_URL environment variable is not set"},
      {{{"CMD_TO_RUN", "oai"}, {"ENDPOINT", "http://127.0.0.1:1"}}, "REQUEST_BODY environment variable is not set"},
      // The URL is checked before the key.
      {{{"CMD_TO_RUN", "oai"}, {"ENDPOINT", "http://[::1"}, {"REQUEST_BODY", "{}"}, {"API_KEY", ""}},
       "Error creating request:parse \"http://[::1/v1/chat/completions\": Bad IPv6 address"},
      {{{"CMD_TO_RUN", "oai"}, {"ENDPOINT", "http://127.0.0.1:1"}, {"REQUEST_BODY", "{}"}},
       "API_KEY environment variable is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expectFatal(run(kSidecar, minimalEnvironment(c.variables)), c.message);
  }
}

TEST(Dispatch, ArgumentsAreIgnored) {
  ChildProcess child(kSidecar, {"--help", "execQuery"}, minimalEnvironment());
  expectFatal(child.finish(), "CMD_TO_RUN environment variable is not set");
}
