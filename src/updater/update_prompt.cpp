/*
 * Compares a release with the running version and words the two questions put to the user.
 */
#include "updater/update_prompt.h"

namespace updater {

bool isNewer(const UpdateRelease& release, const SemVer& current) {
  // Strictly greater, so neither the same version nor an older one counts: with 1.2.0 running,
  // 1.2.0 gives false.
  return compareSemVer(release.semver, current) > 0;
}

Question installQuestion(const std::string& productName, const std::string& currentVersion,
                         const UpdateRelease& release) {
  const std::string headline = "A new version of " + productName + " is available!";
  return {headline, headline + " " + productName + " " + release.version + " is now available -- you have " +
                        currentVersion + ". Would you like to install it now?\n\nRelease Notes:\n" + release.notes};
}

Question restartQuestion() {
  return {"Ready to Restart", "The installation was successful, do you want to restart the application now?"};
}

}  // namespace updater
