#include "shell/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace shell {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("corvane-atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesTheWholeFileAndLeavesNoTemporaryFileBehind) {
  const fs::path file = dir_ / "config.json";
  writeFileAtomically(file, std::string(100000, 'a'));
  ::chmod(file.c_str(), 0600);
  writeFileAtomically(file, "{\"short\":true}");
  EXPECT_EQ(readWholeFile(file), "{\"short\":true}");
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u) << "a replaced file keeps its mode";
}

TEST_F(AtomicFileTest, AFailedWriteKeepsTheOldContentsAndSaysWhy) {
  const fs::path file = dir_ / "config.json";
  writeFileAtomically(file, "old");
  // A directory where the file should go cannot be replaced by a file.
  const fs::path blocked = dir_ / "blocked";
  fs::create_directories(blocked / "inside");
  EXPECT_THROW(
      {
        try {
          writeFileAtomically(blocked, "new");
        } catch (const std::runtime_error& error) {
          EXPECT_NE(std::string(error.what()).find("cannot write " + blocked.string()), std::string::npos)
              << error.what();
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(writeFileAtomically(dir_ / "missing" / "config.json", "new"), std::runtime_error);
  EXPECT_THROW(readWholeFile(dir_ / "missing.json"), std::runtime_error);
  EXPECT_EQ(readWholeFile(file), "old");
  EXPECT_EQ(entries(), (std::vector<std::string>{"blocked", "config.json"}));
}

// The umask for the length of a test; umask() is process-wide, and these tests
// run on one thread.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

struct PermissionCase {
  const char* name;
  std::optional<mode_t> existing;  // the mode of the file replaced, if any
  mode_t umask;
  mode_t expected;
};

class ReplacedFilePermissions : public AtomicFileTest, public ::testing::WithParamInterface<PermissionCase> {};

TEST_P(ReplacedFilePermissions, AFileKeepsTheModeOfTheOneItReplacesAndANewOneFollowsTheUmask) {
  const PermissionCase& c = GetParam();
  const ScopedUmask mask(c.umask);
  const fs::path file = dir_ / "kept.txt";
  if (c.existing) {
    std::ofstream(file) << "old";
    ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
  }
  EXPECT_EQ(newFileMode(), 0666 & ~c.umask);
  writeFileAtomically(file, "new");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, c.expected);
  EXPECT_EQ(readWholeFile(file), "new");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacedFilePermissions,
    ::testing::Values(PermissionCase{"private_file_under_a_loose_umask", 0600, 022, 0600},
                      PermissionCase{"group_readable_file", 0640, 077, 0640},
                      PermissionCase{"executable_file", 0750, 022, 0750},
                      PermissionCase{"new_file_usual_umask", std::nullopt, 022, 0644},
                      PermissionCase{"new_file_private_umask", std::nullopt, 077, 0600},
                      PermissionCase{"new_file_group_umask", std::nullopt, 027, 0640}),
    [](const auto& param) { return std::string(param.param.name); });

// What an export does at its end: a private temporary file beside the target
// takes over the target's permissions, then is renamed over it.
TEST_F(AtomicFileTest, ATemporaryFileTakesOverTheModeAndOwnerOfTheFileItReplaces) {
  const fs::path target = dir_ / "export.csv";
  std::ofstream(target) << "old";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  // Only root can give a file away; an ordinary user keeps its own.
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  ASSERT_EQ(::chown(target.c_str(), owner, group), 0);

  std::string temporary = (dir_ / ".export.csv.XXXXXX").string();
  const int fd = ::mkstemp(temporary.data());
  ASSERT_GE(fd, 0);
  takeOverPermissions(fd, target);
  ::close(fd);
  ASSERT_EQ(::rename(temporary.c_str(), target.c_str()), 0);

  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, owner);
  EXPECT_EQ(info.st_gid, group);
}

}  // namespace
}  // namespace shell
