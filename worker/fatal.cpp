#include "fatal.h"

#include <unistd.h>

#include <cstdio>

#include "output.h"

std::string formatFatalLine(const std::tm& t, std::string_view message) {
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  std::string line(stamp);
  line.append(message);
  line.push_back('\n');
  return line;
}

void fatal(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = formatFatalLine(local, message);
  writeAll(STDERR_FILENO, line.data(), line.size());
  _exit(1);
}
