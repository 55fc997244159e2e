// Starting the desktop host where it cannot show a window: it says why and
// ends with a failure status instead of hanging or crashing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "process.h"

using namespace testing_support;
using ::testing::HasSubstr;

TEST(CorvaneStart, FailsWithTheReasonWhenThereIsNoDisplay) {
  struct Case {
    std::string name;
    Environment extra;
  } cases[] = {
      {"no display named at all", {}},
      {"an X display nobody serves", {{"DISPLAY", ":64999"}, {"GDK_BACKEND", "x11"}}},
      {"a Wayland socket that does not exist",
       {{"WAYLAND_DISPLAY", "corvane-no-such-socket"}, {"GDK_BACKEND", "wayland"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished finished = run(CORVANE_PATH, minimalEnvironment(c.extra));
    EXPECT_EQ(finished.exitCode, 1) << "signal " << finished.signal << "; standard error:\n" << finished.err;
    EXPECT_THAT(finished.err, HasSubstr("running the application failed: cannot open the display"));
  }
}
