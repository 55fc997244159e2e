#pragma once

#include <string_view>

namespace updater {

struct UpdaterSettings {
  std::string_view manifestUrl;  // empty: the build checks for nothing
  std::string_view publicKey;    // a minisign .pub file as one base64 text
};

// Compiled in from the build settings.
extern const UpdaterSettings kUpdaterSettings;

}  // namespace updater
