#include "fatal.h"

#include <gtest/gtest.h>

TEST(FatalLine, DateTimeThenMessageWithoutSeparatorOrLevel) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 2;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(formatFatalLine(t, "Error creating request:bad"), "2024/03/02 09:05:03 Error creating request:bad\n");
  t.tm_hour = 23;
  EXPECT_EQ(formatFatalLine(t, ""), "2024/03/02 23:05:03 \n");
}
