#pragma once

// What the updater decides and asks, as plain text; no I/O.

#include <string>

#include "updater/semver.h"
#include "updater/update_manifest.h"

namespace updater {

struct Question {
  std::string title;
  std::string message;
};

// Whether `release` is newer than the running version.
bool isNewer(const UpdateRelease& release, const SemVer& current);

// Offers `release` to the user of `productName` at `currentVersion`.
Question installQuestion(const std::string& productName, const std::string& currentVersion,
                         const UpdateRelease& release);

// Asked once the new version is in place.
Question restartQuestion();

}  // namespace updater
