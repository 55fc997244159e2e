// Installing an update archive into a real folder on disk: the archives are
// written with libarchive here, the folder lives under the test's temporary folder.

#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Item {
  std::string path;
  std::string contents;
  unsigned mode;
  int type;                // 0: a hard link
  std::string linkTarget;  // a symbolic or hard link's target
};

Item file(const std::string& path, const std::string& contents, unsigned mode = 0644) {
  return {path, contents, mode, AE_IFREG, ""};
}
Item program(const std::string& path, const std::string& contents) {
  return file(path, contents, 0755);
}
Item folder(const std::string& path) {
  return {path, "", 0755, AE_IFDIR, ""};
}
Item symlink(const std::string& path, const std::string& target) {
  return {path, "", 0777, AE_IFLNK, target};
}
Item hardlink(const std::string& path, const std::string& target) {
  return {path, "", 0644, 0, target};
}
Item fifo(const std::string& path) {
  return {path, "", 0644, AE_IFIFO, ""};
}

la_ssize_t appendTo(archive*, void* target, const void* data, std::size_t size) {
  static_cast<std::string*>(target)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A .tar.gz holding `items` in this order.
std::string tarGz(const std::vector<Item>& items) {
  std::string bytes;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_set_bytes_in_last_block(writer, 1);
  archive_write_open(writer, &bytes, nullptr, appendTo, nullptr);
  for (const auto& item : items) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_perm(entry, item.mode);
    if (item.type == 0) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, item.linkTarget.c_str());
    } else {
      archive_entry_set_filetype(entry, static_cast<unsigned>(item.type));
      if (item.type == AE_IFLNK) archive_entry_set_symlink(entry, item.linkTarget.c_str());
      if (item.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(item.contents.size()));
    }
    archive_write_header(writer, entry);
    if (item.type == AE_IFREG) archive_write_data(writer, item.contents.data(), item.contents.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return bytes;
}

// Bytes gzip cannot shrink.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state & 0xFFu);
  }
  return bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void writeFile(const fs::path& path, const std::string& contents, fs::perms perms = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary) << contents;
  fs::permissions(path, perms);
}

// Every entry below `root`: its kind, mode and contents or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(item.path().c_str(), &info);
    std::string description = std::to_string(info.st_mode) + ":";
    if (item.is_symlink()) {
      description += fs::read_symlink(item.path()).string();
    } else if (item.is_regular_file()) {
      description += readFile(item.path());
    }
    entries[fs::relative(item.path(), root).string()] = description;
  }
  return entries;
}

class InstallUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::path(::testing::TempDir()) / "install-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    root_ = name;
    installed_ = root_ / "app";
    fs::create_directory(installed_);
    writeFile(installed_ / "corvane", "old program", fs::perms(0755));
    writeFile(installed_ / "sidecar", "old helper", fs::perms(0755));
    writeFile(installed_ / "only-in-old", "x");
  }
  void TearDown() override { fs::remove_all(root_); }

  // What sits beside the installed folder (only the folder itself when all is tidy).
  std::vector<std::string> besideInstalled() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(root_)) names.push_back(item.path().filename().string());
    return names;
  }

  fs::path root_;
  fs::path installed_;
};

TEST_F(InstallUpdate, ReplacesTheWholeFolder) {
  const auto modeBefore = fs::status(installed_).permissions();
  installUpdate(tarGz({folder("./"), program("./corvane", "new program"), program("./sidecar", "new helper"),
                       folder("./lib/"), file("./lib/data.txt", "data"), symlink("./lib/program", "../corvane"),
                       hardlink("./corvane-again", "./corvane")}),
                installed_, "corvane");
  EXPECT_EQ(readFile(installed_ / "corvane"), "new program");
  EXPECT_EQ(readFile(installed_ / "sidecar"), "new helper");
  EXPECT_EQ(readFile(installed_ / "lib/data.txt"), "data");
  EXPECT_EQ(readFile(installed_ / "lib/program"), "new program");
  EXPECT_EQ(fs::read_symlink(installed_ / "lib/program"), "../corvane");
  EXPECT_TRUE(fs::equivalent(installed_ / "corvane-again", installed_ / "corvane"));
  EXPECT_FALSE(fs::exists(installed_ / "only-in-old"));
  EXPECT_NE(fs::status(installed_ / "corvane").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(installed_).permissions(), modeBefore);
  EXPECT_EQ(besideInstalled(), std::vector<std::string>{"app"});
}

TEST_F(InstallUpdate, LeavesTheFolderAsItWasOnFailure) {
  // Cut in the middle of its second file, after the first one was written.
  const std::string good = tarGz({program("corvane", "new program"), file("noise.dat", noise(1 << 20))});
  struct Case {
    std::string name;
    std::string archive;
    std::string reason;
  } cases[] = {
      {"not an archive", "just text", "not a .tar.gz archive"},
      {"an empty download", "", "not a .tar.gz archive"},
      {"an archive cut in half", good.substr(0, good.size() / 2), "truncated"},
      {"no program in it", tarGz({program("sidecar", "new helper")}), "no executable corvane"},
      {"the program not executable", tarGz({file("corvane", "new program")}), "no executable corvane"},
      {"the program a folder", tarGz({folder("corvane")}), "no executable corvane"},
      {"a path climbing out", tarGz({program("corvane", "new program"), file("../escaped", "x")}), "\"..\""},
      {"an absolute path", tarGz({program("corvane", "new program"), file((root_ / "escaped").string(), "x")}),
       "absolute path"},
      {"a link out and a file through it",
       tarGz({program("corvane", "new program"), symlink("out", ".."), file("out/escaped", "x")}),
       "outside the folder"},
      {"a link in and a file through it",
       tarGz({program("corvane", "new program"), symlink("in", "."), file("in/escaped", "x")}), "goes through a link"},
      {"a hard link to a file outside",
       tarGz({program("corvane", "new program"), hardlink("passwd", "../app/corvane")}), "\"..\""},
      {"a fifo", tarGz({program("corvane", "new program"), fifo("pipe")}), "neither a file"},
  };
  const auto before = snapshot(installed_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      installUpdate(c.archive, installed_, "corvane");
      ADD_FAILURE() << "installed";
    } catch (const InstallError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
    EXPECT_EQ(snapshot(installed_), before);
    EXPECT_EQ(besideInstalled(), std::vector<std::string>{"app"});
  }
}

// A full disk, as the file size limit makes writes fail the same way.
TEST_F(InstallUpdate, LeavesTheFolderAsItWasWhenTheDiskIsFull) {
  const std::string big(4 << 20, 'x');
  const std::string archive = tarGz({program("corvane", "new program"), file("big.dat", big)});
  const auto before = snapshot(installed_);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string failure;
  try {
    installUpdate(archive, installed_, "corvane");
  } catch (const InstallError& error) {
    failure = error.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_THAT(failure, HasSubstr("big.dat"));
  EXPECT_EQ(snapshot(installed_), before);
  EXPECT_EQ(besideInstalled(), std::vector<std::string>{"app"});
}

}  // namespace
}  // namespace updater
