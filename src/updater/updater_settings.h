#pragma once

#include <string_view>

namespace updater {

struct UpdaterSettings {
  std::string_view manifestUrl;  // empty: the build checks for nothing
  std::string_view publicKey;    // a minisign .pub file as one base64 text
  // Installed from a system package: the package manager updates it, and the
  // folder the program runs from is not ours to replace. Checks for nothing.
  bool updatedByPackageManager = false;
};

// Compiled in from the build settings.
extern const UpdaterSettings kUpdaterSettings;

}  // namespace updater
