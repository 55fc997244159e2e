#include "updater/archive_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace updater {
namespace {

using ::testing::HasSubstr;

struct Entry {
  Entry(std::string entryPath, EntryKind entryKind = EntryKind::kFile, std::string target = "")
      : path(std::move(entryPath)), kind(entryKind), linkTarget(std::move(target)) {}
  std::string path;
  EntryKind kind;
  std::string linkTarget;
};

TEST(EntryPathCheck, GivesCleanPathsInsideTheFolder) {
  struct Case {
    Entry entry;
    std::string expected;
  } cases[] = {
      {{"corvane"}, "corvane"},
      {{"./corvane"}, "corvane"},
      {{"./", EntryKind::kDirectory}, ""},
      {{".", EntryKind::kDirectory}, ""},
      {{"lib/", EntryKind::kDirectory}, "lib"},
      {{"lib//./x.so"}, "lib/x.so"},
      {{"lib/libx.so", EntryKind::kSymlink, "x.so"}, "lib/libx.so"},
      {{"lib/up", EntryKind::kSymlink, "../corvane"}, "lib/up"},
      {{"lib/here", EntryKind::kSymlink, "."}, "lib/here"},
      {{"share/a/b", EntryKind::kSymlink, "../../lib/x.so"}, "share/a/b"},
      {{"again", EntryKind::kHardlink, "./corvane"}, "again"},
  };
  EntryPathCheck check;  // one archive, in this order
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.path);
    EXPECT_EQ(check.check(c.entry.path, c.entry.kind, c.entry.linkTarget), c.expected);
  }
}

TEST(EntryPathCheck, RefusesEntriesThatLeaveTheFolder) {
  struct Case {
    std::string name;
    std::vector<Entry> before;  // accepted entries earlier in the archive
    Entry entry;
    std::string reason;
  } cases[] = {
      {"an absolute path", {}, {"/etc/passwd"}, "absolute path"},
      {"a parent step", {}, {"../corvane"}, "\"..\""},
      {"a parent step further in", {}, {"lib/../../x"}, "\"..\""},
      {"a link to an absolute path", {}, {"lib", EntryKind::kSymlink, "/usr/lib"}, "absolute path"},
      {"a link above the folder", {}, {"up", EntryKind::kSymlink, ".."}, "outside the folder"},
      {"a deeper link above the folder", {}, {"a/b/up", EntryKind::kSymlink, "../../../x"}, "outside the folder"},
      {"a link climbing after descending", {}, {"x", EntryKind::kSymlink, "lib/../.."}, "climbs after descending"},
      {"a link without a target", {}, {"x", EntryKind::kSymlink, ""}, "without a target"},
      {"a file through a link", {{"lib", EntryKind::kSymlink, "."}}, {"lib/x"}, "goes through a link"},
      {"a folder through a link",
       {{"a/l", EntryKind::kSymlink, ".."}},
       {"a/l/d/", EntryKind::kDirectory},
       "goes through a link"},
      {"a file onto a link", {{"lib", EntryKind::kSymlink, "corvane"}}, {"lib"}, "goes through a link"},
      {"a hard link out", {}, {"x", EntryKind::kHardlink, "../etc/passwd"}, "\"..\""},
      {"an absolute hard link", {}, {"x", EntryKind::kHardlink, "/etc/passwd"}, "absolute path"},
      {"a hard link through a link",
       {{"l", EntryKind::kSymlink, "."}},
       {"x", EntryKind::kHardlink, "l/corvane"},
       "goes through a link"},
      {"a device or fifo", {}, {"dev", EntryKind::kOther}, "neither a file"},
      {"a file named as the folder", {}, {"./"}, "names the folder itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryPathCheck check;
    for (const auto& earlier : c.before) check.check(earlier.path, earlier.kind, earlier.linkTarget);
    try {
      check.check(c.entry.path, c.entry.kind, c.entry.linkTarget);
      ADD_FAILURE() << "accepted " << c.entry.path;
    } catch (const UnsafeEntryError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
  }
}

}  // namespace
}  // namespace updater
