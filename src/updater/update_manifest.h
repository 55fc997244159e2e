#pragma once

// The update manifest (updates.json) the updater fetches: the newest version,
// its release notes and, for each target or for all, where its archive is and
// the archive's minisign signature. Plain data, no I/O.

#include <stdexcept>
#include <string>
#include <string_view>

#include "updater/semver.h"

namespace updater {

struct UpdateRelease {
  std::string version;  // as the manifest writes it
  SemVer semver;
  std::string notes;
  std::string pubDate;
  std::string url;            // the update archive
  std::string signatureFile;  // the archive's .minisig file, as text
};

class UpdateManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The release for `target` ("linux-x86_64"). Throws UpdateManifestError naming
// what is missing or wrong.
UpdateRelease parseUpdateManifest(std::string_view json, std::string_view target);

// A manifest's `signature` field: the .minisig file's text, given either as
// is or as base64 of the file. Throws UpdateManifestError.
std::string signatureFileFromField(std::string_view field);

}  // namespace updater
