#pragma once

namespace corvane {

struct LaunchOptions {
  // Lets WebDriver drive the window (end-to-end tests only).
  bool automation = false;
};

// Builds the application from the manifest and runs it until it quits; the
// exit status. Throws std::runtime_error when the shell cannot start.
int runApplication(const LaunchOptions& options);

}  // namespace corvane
