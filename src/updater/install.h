#pragma once

// Puts a new version of the installed application in place: the whole
// folder is replaced at once, so that its path always names a complete
// installation, the old one or the new one.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace updater {

class InstallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Unpacks the .tar.gz `archive` (the folder's new contents) into a new folder
// beside `installed`, flushes it to disk, exchanges the two folders and removes
// the old contents. `program` must be an executable file among the new
// contents. On failure `installed` is untouched, nothing stays beside it, and
// InstallError says why.
void installUpdate(std::string_view archive, const std::filesystem::path& installed, const std::string& program);

}  // namespace updater
