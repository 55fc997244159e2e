#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "application.h"

int main(int argc, char** argv) {
  // A worker that exits before reading all of its standard input must fail the
  // write with EPIPE, not end the application.
  std::signal(SIGPIPE, SIG_IGN);
  corvane::LaunchOptions options;
  options.arguments.assign(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    if (std::strcmp(argv[i], "--version") == 0) options.printVersion = true;
  }
  try {
    return corvane::runApplication(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "running the application failed: %s\n", error.what());
    return 1;
  }
}
