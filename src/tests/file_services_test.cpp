// The fs, export and connections services as the bridge calls them, against
// real files in a folder of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "manifest.h"
#include "manifest_text.h"
#include "shell/atomic_file.h"
#include "shell/services.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// Replies come back through the main thread; the services answer from their
// background threads, so posting is guarded.
class QueuedMainThread : public MainThread {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
  }
  void postAfter(std::chrono::milliseconds, std::function<void()> task) override { post(std::move(task)); }
  // Runs posted tasks until `done` holds.
  void runUntil(const std::function<bool()>& done) {
    while (!done()) {
      std::unique_lock lock(mutex_);
      posted_.wait(lock, [this] { return !tasks_.empty(); });
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

// The user's answer to the save dialog: always the same file.
class NamingDialogs : public platform::Dialogs {
 public:
  explicit NamingDialogs(std::string path) : path_(std::move(path)) {}
  void askYesNo(const std::string&, const std::string&, platform::Callback<bool> done) override { done(false); }
  void chooseFile(const std::string&, platform::Callback<std::optional<std::string>> done) override {
    done(std::nullopt);
  }
  void chooseSaveFile(const std::string&, const std::string&,
                      platform::Callback<std::optional<std::string>> done) override {
    done(path_);
  }

 private:
  std::string path_;
};

struct Outcome {
  bool ok = false;
  std::string payload;  // the reply's JSON text, or the error
};

class FileServicesTest : public ::testing::Test {
 protected:
  FileServicesTest()
      : dir_(fs::temp_directory_path() / ("corvane-file-services-" + std::to_string(::getpid()))),
        manifest_(parseManifest(kManifestText)),
        permissions_(manifest_, dir_) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~FileServicesTest() override { fs::remove_all(dir_); }

  Outcome call(Service& service, const std::string& operation, const Json& args) {
    auto outcome = std::make_shared<std::optional<Outcome>>();
    service.call(operation, args, Reply(mainThread_, blobs_, [outcome](bool ok, std::string payload) {
                   *outcome = Outcome{ok, std::move(payload)};
                 }));
    mainThread_.runUntil([&outcome] { return outcome->has_value(); });
    return **outcome;
  }
  Outcome fsCall(const std::string& operation, const Json& args) { return call(files_, operation, args); }

  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  fs::path dir_;
  Manifest manifest_;
  Permissions permissions_;
  QueuedMainThread mainThread_;
  BlobStore blobs_;
  FsService files_{permissions_};
};

TEST_F(FileServicesTest, AFolderInThePlaceOfAFileIsNamedAsSuch) {
  fs::create_directories(dir_ / "history.jsonl");
  const std::string folder = (dir_ / "history.jsonl").string();
  const struct {
    std::string operation;
    Json args;
    std::string error;
  } cases[] = {
      {"readTextFile", {{"path", folder}}, folder + " is a folder, not a file"},
      {"readFile", {{"path", "history.jsonl"}}, "history.jsonl is a folder, not a file"},
      {"writeTextFile", {{"path", folder}, {"contents", "x"}}, folder + " is a folder, not a file"},
      {"appendTextFile", {{"path", folder}, {"contents", "x"}}, folder + " is a folder, not a file"},
      {"writeTextFile", {{"path", dir_.string()}, {"contents", "x"}}, dir_.string() + " is a folder, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation + " " + c.args.dump());
    const Outcome outcome = fsCall(c.operation, c.args);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.payload, c.error);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "history.jsonl"));
}

TEST_F(FileServicesTest, AppendingAddsToTheEndAndMakesAMissingFile) {
  const fs::path file = dir_ / "history.jsonl";
  EXPECT_TRUE(fsCall("appendTextFile", {{"path", "history.jsonl"}, {"contents", "one\n"}}).ok);
  EXPECT_TRUE(fsCall("appendTextFile", {{"path", file.string()}, {"contents", "two ✓\n"}}).ok);
  EXPECT_EQ(readWholeFile(file), "one\ntwo ✓\n");
  EXPECT_EQ(modeOf(file), newFileMode());
}

TEST_F(FileServicesTest, AppendingThroughAPlantedLinkIsRefusedAndWritesNothing) {
  const fs::path outside = dir_.string() + "-outside.txt";
  std::ofstream(outside) << "not for the page";
  fs::create_hard_link(outside, dir_ / "planted.txt");
  fs::create_symlink(outside, dir_ / "symlinked.txt");
  for (const std::string name : {"planted.txt", "symlinked.txt"}) {
    SCOPED_TRACE(name);
    const Outcome outcome = fsCall("appendTextFile", {{"path", name}, {"contents", "appended"}});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.payload, "path not allowed on the configured scope: " + name);
  }
  EXPECT_EQ(readWholeFile(outside), "not for the page");
  fs::remove(outside);
}

TEST_F(FileServicesTest, AnExportOverAPrivateFileKeepsItPrivate) {
  const fs::path target = dir_ / "orders.csv";
  std::ofstream(target) << "old";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  NamingDialogs dialogs(target.string());
  ExportService exports(dialogs);

  const Outcome begun = call(exports, "begin", {{"suggestedName", "orders.csv"}});
  ASSERT_TRUE(begun.ok) << begun.payload;
  const std::string id = Json::parse(begun.payload).at("id");
  EXPECT_TRUE(call(exports, "write", {{"id", id}, {"text", "id,name\n1,Ann\n"}}).ok);
  const Outcome finished = call(exports, "finish", {{"id", id}});
  ASSERT_TRUE(finished.ok) << finished.payload;

  EXPECT_EQ(readWholeFile(target), "id,name\n1,Ann\n");
  EXPECT_EQ(modeOf(target), 0600u);
}

// An image crosses the bridge as base64 and lands as its bytes, NUL and all;
// a text that is not base64 writes nothing and leaves the export open.
TEST_F(FileServicesTest, AnExportWritesBytesGivenAsBase64) {
  const fs::path target = dir_ / "chart.png";
  NamingDialogs dialogs(target.string());
  ExportService exports(dialogs);
  const Outcome begun = call(exports, "begin", {{"suggestedName", "chart.png"}});
  ASSERT_TRUE(begun.ok) << begun.payload;
  const std::string id = Json::parse(begun.payload).at("id");
  EXPECT_TRUE(call(exports, "writeBase64", {{"id", id}, {"base64", "iVBORw0KGgo="}}).ok);
  for (const char* notBase64 : {"iVBORw0KGgo", "iVBO Rw0K", "iVBORw0KGgo=!", "iV=BORw0KGgo"}) {
    const Outcome refused = call(exports, "writeBase64", {{"id", id}, {"base64", notBase64}});
    EXPECT_FALSE(refused.ok) << notBase64;
    EXPECT_NE(refused.payload.find("not valid base64"), std::string::npos) << refused.payload;
  }
  EXPECT_TRUE(call(exports, "writeBase64", {{"id", id}, {"base64", "AP8="}}).ok);
  ASSERT_TRUE(call(exports, "finish", {{"id", id}}).ok);
  EXPECT_EQ(readWholeFile(target), std::string("\x89PNG\r\n\x1a\n\x00\xff", 10));
}

TEST_F(FileServicesTest, AnExportToANewFileFollowsTheUmask) {
  const fs::path target = dir_ / "new.csv";
  NamingDialogs dialogs(target.string());
  ExportService exports(dialogs);
  const Outcome begun = call(exports, "begin", {});
  ASSERT_TRUE(begun.ok) << begun.payload;
  const std::string id = Json::parse(begun.payload).at("id");
  ASSERT_TRUE(call(exports, "finish", {{"id", id}}).ok);
  EXPECT_EQ(modeOf(target), newFileMode());
}

}  // namespace

// The PostgreSQL client's files in a home folder of the test's own: the
// password file is read only with the permissions libpq accepts.
TEST_F(FileServicesTest, ConnectionsOnTheMachineAreReadAsLibpqReadsThem) {
  {
    std::ofstream(dir_ / ".pg_service.conf") << "[sales]\nhost=db.example.com\ndbname=sales\nuser=alice\nbroken line\n"
                                                "[reports]\nhost=db.example.com\ndbname=reports\nuser=alice\n";
    std::ofstream(dir_ / ".pgpass") << "db.example.com:5432:*:alice:s3cret\n";
  }
  ConnectionsService connections({"HOME=" + dir_.string(), "USER=erin"}, dir_ / "no-system-config");
  struct Case {
    mode_t mode;
    Json password;
    std::vector<std::string> notes;
  } cases[] = {
      {0600, "s3cret", {}},
      {0400, "s3cret", {}},
      {0640, nullptr, {(dir_ / ".pgpass").string() +
                       " was not read: its group or others may use it, so libpq ignores it too (chmod 600 makes it usable)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod((dir_ / ".pgpass").c_str(), c.mode), 0);
    const Outcome found = call(connections, "discover", Json::object());
    ASSERT_TRUE(found.ok) << found.payload;
    const Json answer = Json::parse(found.payload);
    std::vector<std::string> notes = c.notes;
    // A line without '=' leaves its service out, as libpq would refuse it.
    notes.insert(notes.begin(), (dir_ / ".pg_service.conf").string() + " line 5: keyword=value was expected");
    EXPECT_EQ(answer["notes"], Json(notes));
    ASSERT_EQ(answer["connections"].size(), 1u) << answer;
    const Json& reports = answer["connections"][0];
    EXPECT_EQ(reports["service"], "reports");
    EXPECT_EQ(reports["port"], "5432");
    EXPECT_EQ(reports["password"], c.password);
  }
}

}  // namespace shell
