#include "shell/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace shell
