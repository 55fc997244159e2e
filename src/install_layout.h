#pragma once

#include <string_view>

namespace corvane {

// Where the host looks for its helper program. Fixed when the host is built:
// a packaged host knows its one folder and looks nowhere else.
struct InstallLayout {
  std::string_view helperDir;  // empty: the folder of the host's own executable (build tree, unpacked release)
};

// Compiled in for each host executable.
extern const InstallLayout kInstallLayout;

}  // namespace corvane
