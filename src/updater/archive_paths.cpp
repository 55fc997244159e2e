#include "updater/archive_paths.h"

#include <vector>

namespace updater {

namespace {

[[noreturn]] void refuse(std::string_view path, const std::string& why) {
  throw UnsafeEntryError("refused " + std::string(path) + ": " + why);
}

std::vector<std::string_view> parts(std::string_view path) {
  std::vector<std::string_view> result;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") result.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return result;
}

std::string joined(const std::vector<std::string_view>& pathParts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += pathParts[i];
  }
  return path;
}

// A path inside the folder: relative, without "..".
std::vector<std::string_view> insideParts(std::string_view path, std::string_view entry) {
  if (path.starts_with('/')) refuse(entry, "absolute path");
  auto result = parts(path);
  for (const auto part : result) {
    if (part == "..") refuse(entry, "\"..\" in the path");
  }
  return result;
}

// A symbolic link's target, resolved from the link's own folder: "..", only
// at the front, may climb at most to the top, and then the path only descends.
// Targets through other links stay inside too, as each is checked from where it lies.
void checkSymlinkTarget(std::string_view target, std::size_t linkDepth, std::string_view entry) {
  if (target.empty()) refuse(entry, "link without a target");
  if (target.starts_with('/')) refuse(entry, "link to an absolute path");
  std::size_t climbs = 0;
  bool descending = false;
  for (const auto part : parts(target)) {
    if (part != "..") {
      descending = true;
    } else if (descending) {
      refuse(entry, "link target climbs after descending");
    } else if (++climbs > linkDepth) {
      refuse(entry, "link leads outside the folder");
    }
  }
}

}  // namespace

void EntryPathCheck::checkNotThroughSymlink(const std::string& path, std::string_view what) const {
  const auto pathParts = parts(path);
  for (std::size_t count = 1; count <= pathParts.size(); ++count) {
    if (symlinks_.contains(joined(pathParts, count))) refuse(what, "goes through a link");
  }
}

std::string EntryPathCheck::check(std::string_view path, EntryKind kind, std::string_view linkTarget) {
  if (kind == EntryKind::kOther) refuse(path, "neither a file, a folder nor a link");
  const auto pathParts = insideParts(path, path);
  const std::string relative = joined(pathParts, pathParts.size());
  if (relative.empty() && kind != EntryKind::kDirectory) refuse(path, "names the folder itself");
  // Neither the entry nor its parents may be links written before.
  checkNotThroughSymlink(relative, path);

  if (kind == EntryKind::kSymlink) {
    checkSymlinkTarget(linkTarget, pathParts.size() - 1, path);
    symlinks_.insert(relative);
  }
  if (kind == EntryKind::kHardlink) {
    const auto targetParts = insideParts(linkTarget, path);
    const std::string target = joined(targetParts, targetParts.size());
    if (target.empty()) refuse(path, "hard link without a target");
    checkNotThroughSymlink(target, path);
  }
  return relative;
}

}  // namespace updater
