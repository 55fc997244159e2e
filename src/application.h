#pragma once

#include <string>
#include <vector>

namespace corvane {

struct LaunchOptions {
  // Lets WebDriver drive the window (end-to-end tests only).
  bool automation = false;
  // Prints the product name and version and ends, without a display.
  bool printVersion = false;
  // The command line as started, the program's name first: a restart after an update repeats it.
  std::vector<std::string> arguments;
};

// Builds the application from the manifest and runs it until it quits; the
// exit status. Throws std::runtime_error when the shell cannot start.
int runApplication(const LaunchOptions& options);

}  // namespace corvane
