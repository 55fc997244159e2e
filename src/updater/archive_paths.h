#pragma once

// Which entries of an update archive may be written, and where: every path
// stays inside the folder being filled. Pure; the unpacker asks before each entry.

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace updater {

class UnsafeEntryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class EntryKind { kFile, kDirectory, kSymlink, kHardlink, kOther };

class EntryPathCheck {
 public:
  // The entry's path relative to the folder, cleaned of "." parts ("" for the
  // folder itself). Refuses, with UnsafeEntryError, absolute paths, "..",
  // paths through (or onto) a symbolic link written before, links that lead outside,
  // and anything that is not a file, folder or link. Entries come in archive order.
  std::string check(std::string_view path, EntryKind kind, std::string_view linkTarget = {});

 private:
  void checkNotThroughSymlink(const std::string& path, std::string_view what) const;

  std::set<std::string, std::less<>> symlinks_;
};

}  // namespace updater
