// The updater end to end: a copy of a real host build in a throw-away
// "installed" folder, a loopback HTTP server serving updates.json and archives
// signed by Debian's minisign, and the questions answered with xdotool keys.
// Run through with_desktop.sh.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_session.h"
#include "process.h"
#include "updater/base64.h"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

constexpr auto kPatience = 30s;  // bound on every wait for the app
constexpr const char* kOfferTitle = "A new version of Corvane is available!";
constexpr const char* kRestartTitle = "Ready to Restart";

// ---------------------------------------------------------------- tools

// Runs a program to its end; its output, failing the test on a bad status unless `mayFail`.
std::string runTool(const std::string& program, const std::vector<std::string>& args, bool mayFail = false) {
  const Finished finished = run(program, currentEnvironment(), args);
  if (finished.exitCode != 0 && !mayFail) {
    ADD_FAILURE() << program << " failed (" << finished.exitCode << "): " << finished.err << finished.out;
  }
  return finished.out;
}

std::string xdotool(const std::vector<std::string>& args, bool mayFail = false) {
  return runTool(toolPath("xdotool"), args, mayFail);
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

std::vector<std::string> visibleWindowsOf(int pid) {
  return words(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}, true));
}

// The visible window of exactly this title that belongs to `pid`, once one appears.
std::string findDialog(const std::string& title, int pid) {
  std::string found;
  waitFor(
      [&] {
        for (const auto& window : words(xdotool({"search", "--onlyvisible", "--name", title}, true))) {
          if (xdotool({"getwindowname", window}, true) == title + "\n" &&
              xdotool({"getwindowpid", window}, true) == std::to_string(pid) + "\n") {
            found = window;
            return true;
          }
        }
        return false;
      },
      kPatience);
  return found;
}

// Presses the dialog's Yes (Alt+Y) or No (Alt+N) through its mnemonics.
void answer(const std::string& dialog, bool yes) {
  xdotool({"windowfocus", "--sync", dialog, "key", yes ? "alt+y" : "alt+n"});
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::string hexHash(const std::string& bytes) {
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  char hex[2 * sizeof hash + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return hex;
}

// Every file below `folder` by its hash, with its permissions.
std::map<std::string, std::string> folderHashes(const fs::path& folder) {
  std::map<std::string, std::string> hashes;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const auto perms = static_cast<unsigned>(item.symlink_status().permissions());
    hashes[fs::relative(item.path(), folder).string()] =
        std::to_string(perms) + ":" + (item.is_regular_file() ? hexHash(readFile(item.path())) : "");
  }
  return hashes;
}

// ---------------------------------------------------------------- the update server

// Serves fixed bodies by path on 127.0.0.1 at the port the test builds know.
// A body marked `cut` is announced whole but only half of it is sent.
class UpdateServer {
 public:
  struct Resource {
    std::string body;
    bool cut = false;
  };

  UpdateServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(UPDATE_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(UPDATE_PORT) + ": " +
                               std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;
  ~UpdateServer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  void put(const std::string& path, Resource resource) {
    std::lock_guard lock(mutex_);
    resources_[path] = std::move(resource);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    resources_.clear();
    requests_.clear();
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection);
      ::close(connection);
    }
  }

  void answer(int connection) {
    const std::string path = requestedPath(connection);
    std::optional<Resource> resource;
    {
      std::lock_guard lock(mutex_);
      ++requests_[path];
      if (const auto found = resources_.find(path); found != resources_.end()) resource = found->second;
    }
    if (!resource) {
      sendAll(connection, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(resource->body.size()) +
                            "\r\nConnection: close\r\n\r\n");
    sendAll(connection, resource->cut ? resource->body.substr(0, resource->body.size() / 2) : resource->body);
  }

  static std::string requestedPath(int connection) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd ready{connection, POLLIN, 0};
      if (::poll(&ready, 1, 5000) <= 0) return "";
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return "";
      request.append(buffer, static_cast<std::size_t>(got));
    }
    // "GET /path HTTP/1.1"
    const std::size_t start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
  }

  static void sendAll(int connection, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t count = ::send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) return;
      sent += static_cast<std::size_t>(count);
    }
  }

  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::string, Resource> resources_;
  std::map<std::string, int> requests_;
};

// ---------------------------------------------------------------- the app

// A copy of a host build with its helper, as an installation of its own.
void install(const fs::path& program, const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(program, folder / "corvane");
  fs::copy_file(SIDECAR_PATH, folder / "sidecar");
}

// The installed copy running, its standard error joined to its output so the
// log lines can be read as they come.
class RunningApp {
 public:
  explicit RunningApp(const fs::path& program)
      : process_("/bin/sh", {"-c", "exec \"$0\" 2>&1", program.string()}, currentEnvironment()) {}

  int pid() const { return process_.pid(); }
  bool running() { return process_.running(); }

  // The next log line of the updater, if one comes in time.
  std::optional<std::string> nextUpdaterLine() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = process_.readLine(1s);
      if (!line) continue;
      output_ += *line + "\n";
      if (line->starts_with("updater:")) return line;
    }
    return std::nullopt;
  }

  // Asks the app to quit; all it wrote.
  std::string stop() {
    process_.kill(SIGTERM);
    const bool ended = waitFor([this] { return !process_.running(); }, 10s);
    if (!ended) {
      ADD_FAILURE() << "the app did not quit";
      process_.kill(SIGKILL);
    }
    const Finished finished = process_.finish();
    return output_ + finished.out + finished.err;
  }

 private:
  ChildProcess process_;
  std::string output_;
};

std::vector<std::string> updaterLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("updater:")) lines.push_back(line);
  }
  return lines;
}

// ---------------------------------------------------------------- signed archives

std::string signatureWithFlippedKeyId(const std::string& signatureFile) {
  std::istringstream in(signatureFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string bytes = *updater::decodeBase64(lines.at(1));
  bytes[2] = static_cast<char>(bytes[2] ^ 0x01);  // the key id follows the two algorithm bytes
  lines[1] = updater::encodeBase64(bytes);
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

json manifest(const std::string& version, const std::string& url, const std::string& signatureFile) {
  return {{"version", version},
          {"notes", "Faster queries.\nFewer clicks."},
          {"pub_date", "2026-11-02T10:00:00Z"},
          {"platforms",
           {{"darwin-aarch64", {{"url", "http://127.0.0.1:1/mac.tar.gz"}, {"signature", "unused"}}},
            {"linux-x86_64", {{"url", url}, {"signature", updater::encodeBase64(signatureFile)}}}}}};
}

std::string urlOf(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(UPDATE_PORT) + path;
}

class Updater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    const char* tmp = std::getenv("TMPDIR");
    work_ = fs::path(tmp != nullptr ? tmp : ::testing::TempDir()) / "updater-e2e";
    fs::remove_all(work_);
    fs::create_directories(work_);
    // The new version's folder, packed and signed the way a release is.
    install(CORVANE_NEXT_PATH, work_ / "next");
    nextHashes_ = folderHashes(work_ / "next");
    archive_ = work_ / "next.tar.gz";
    runTool(toolPath("tar"), {"-C", (work_ / "next").string(), "-czf", archive_.string(), "."});
    signature_ = sign(archive_, UPDATE_SECRET_KEY, "next.minisig");
    // The same archive signed by a key the build does not trust.
    runTool(MINISIGN_PATH, {"-G", "-W", "-p", (work_ / "other.pub").string(), "-s", (work_ / "other.key").string()});
    otherSignature_ = sign(archive_, work_ / "other.key", "other.minisig");
    server_ = new UpdateServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    fs::remove_all(work_);
  }
  void SetUp() override { server_->clear(); }

  static std::string sign(const fs::path& file, const fs::path& key, const std::string& name) {
    runTool(MINISIGN_PATH, {"-S", "-s", key.string(), "-m", file.string(), "-x", (work_ / name).string(), "-t",
                            "corvane 0.5.0 for linux-x86_64"});
    return readFile(work_ / name);
  }

  static inline fs::path work_;
  static inline fs::path archive_;
  static inline std::string signature_;
  static inline std::string otherSignature_;
  static inline std::map<std::string, std::string> nextHashes_;
  static inline UpdateServer* server_ = nullptr;
};

// ---------------------------------------------------------------- the cases

TEST_F(Updater, InstallsASignedNewerVersionAndRestartsIntoIt) {
  const fs::path installed = work_ / "installed";
  install(CORVANE_CURRENT_PATH, installed);
  ASSERT_EQ(runTool((installed / "corvane").string(), {"--version"}), "Corvane 0.4.0\n");
  server_->put("/updates.json", {manifest("0.5.0", urlOf("/corvane.tar.gz"), signature_).dump()});
  server_->put("/corvane.tar.gz", {readFile(archive_)});

  RunningApp app(installed / "corvane");
  const std::string offer = findDialog(kOfferTitle, app.pid());
  ASSERT_FALSE(offer.empty()) << "no offer appeared:\n" << app.stop();
  answer(offer, true);
  const std::string restart = findDialog(kRestartTitle, app.pid());
  ASSERT_FALSE(restart.empty()) << "no restart question appeared:\n" << app.stop();
  EXPECT_EQ(folderHashes(installed), nextHashes_);
  answer(restart, true);

  // The new program, in the same process, checks again and finds itself current.
  const auto line = app.nextUpdaterLine();
  EXPECT_EQ(line.value_or("<none>"), "updater: up to date: Corvane 0.5.0, the newest is 0.5.0");
  EXPECT_EQ(server_->requests("/updates.json"), 2);
  EXPECT_TRUE(waitFor([&app] { return !visibleWindowsOf(app.pid()).empty(); }, kPatience)) << "no window after restart";
  EXPECT_TRUE(app.running());
  const std::string output = app.stop();
  EXPECT_EQ(updaterLines(output).size(), 1u) << output;

  EXPECT_EQ(runTool((installed / "corvane").string(), {"--version"}), "Corvane 0.5.0\n");
  EXPECT_EQ(folderHashes(installed), nextHashes_);
  for (const auto& item : fs::directory_iterator(work_)) {
    EXPECT_THAT(item.path().filename().string(), ::testing::Not(StartsWith("installed.new-")))
        << "left beside the installation";
  }
}

TEST_F(Updater, EveryFailureLeavesTheInstallationAsItWasWithOneLogLine) {
  const std::string archive = readFile(archive_);
  std::string tampered = archive;
  tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x20);
  json rawSignature = manifest("0.5.0", urlOf("/tampered.tar.gz"), "");
  rawSignature.erase("platforms");
  rawSignature["url"] = urlOf("/tampered.tar.gz");
  rawSignature["signature"] = signature_;  // the .minisig text as is

  struct Case {
    std::string name;
    std::string manifestText;
    std::optional<bool> answer;  // to the offer; nothing when none may appear
    std::string logLine;
  } cases[] = {
      {"answering No", manifest("0.5.0", urlOf("/corvane.tar.gz"), signature_).dump(), false,
       "updater: update to 0.5.0 declined"},
      {"the same version", manifest("0.4.0", urlOf("/corvane.tar.gz"), signature_).dump(), std::nullopt,
       "updater: up to date: Corvane 0.4.0, the newest is 0.4.0"},
      {"an older version", manifest("0.3.9", urlOf("/corvane.tar.gz"), signature_).dump(), std::nullopt,
       "updater: up to date: Corvane 0.4.0, the newest is 0.3.9"},
      {"a malformed manifest", "{\"version\": \"0.5.0\", ", std::nullopt,
       "updater: cannot check for updates: not JSON"},
      {"a manifest without this target",
       [&] {
         json m = manifest("0.5.0", urlOf("/corvane.tar.gz"), signature_);
         m["platforms"].erase("linux-x86_64");
         return m.dump();
       }(),
       std::nullopt, "updater: cannot check for updates: no build for linux-x86_64"},
      {"a tampered archive", rawSignature.dump(), true,
       "updater: cannot install 0.5.0: the signature does not match the file"},
      {"a signature from another key", manifest("0.5.0", urlOf("/corvane.tar.gz"), otherSignature_).dump(), true,
       "updater: cannot install 0.5.0: signed with key"},
      {"a wrong key id", manifest("0.5.0", urlOf("/corvane.tar.gz"), signatureWithFlippedKeyId(signature_)).dump(),
       true, "updater: cannot install 0.5.0: signed with key"},
      {"a download cut in half", manifest("0.5.0", urlOf("/cut.tar.gz"), signature_).dump(), true,
       "updater: cannot install 0.5.0: " + urlOf("/cut.tar.gz")},
      {"an archive that is not there", manifest("0.5.0", urlOf("/missing.tar.gz"), signature_).dump(), true,
       "updater: cannot install 0.5.0: " + urlOf("/missing.tar.gz")},
  };
  const fs::path installed = work_ / "installed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install(CORVANE_CURRENT_PATH, installed);
    const auto before = folderHashes(installed);
    server_->clear();
    server_->put("/updates.json", {c.manifestText});
    server_->put("/corvane.tar.gz", {archive});
    server_->put("/tampered.tar.gz", {tampered});
    server_->put("/cut.tar.gz", {archive, true});

    RunningApp app(installed / "corvane");
    if (c.answer) {
      const std::string offer = findDialog(kOfferTitle, app.pid());
      if (offer.empty()) {
        ADD_FAILURE() << "no offer appeared:\n" << app.stop();
        continue;
      }
      answer(offer, *c.answer);
    }
    const auto line = app.nextUpdaterLine();
    EXPECT_THAT(line.value_or("<none>"), StartsWith(c.logLine));
    // Nothing is shown: the main window is the app's only one, and it still runs.
    EXPECT_TRUE(waitFor([&app] { return visibleWindowsOf(app.pid()).size() == 1; }, kPatience))
        << visibleWindowsOf(app.pid()).size() << " windows";
    EXPECT_TRUE(app.running());
    EXPECT_EQ(folderHashes(installed), before);
    if (c.answer == false) {
      EXPECT_EQ(server_->requests("/corvane.tar.gz"), 0) << "downloaded after No";
    }
    const std::string output = app.stop();
    EXPECT_EQ(updaterLines(output).size(), 1u) << output;
    EXPECT_EQ(server_->requests("/updates.json"), 1);
    EXPECT_EQ(runTool((installed / "corvane").string(), {"--version"}), "Corvane 0.4.0\n");
  }
}

// A build whose updates come from the package manager never asks, even with a
// newer version on offer at its update address: nothing under its folder may change.
TEST_F(Updater, APackageManagedBuildChecksForNothing) {
  const fs::path installed = work_ / "packaged";
  install(CORVANE_PACKAGED_PATH, installed);
  const auto before = folderHashes(installed);
  server_->put("/updates.json", {manifest("0.5.0", urlOf("/corvane.tar.gz"), signature_).dump()});
  server_->put("/corvane.tar.gz", {readFile(archive_)});

  RunningApp app(installed / "corvane");
  ASSERT_TRUE(waitFor([&app] { return visibleWindowsOf(app.pid()).size() == 1; }, kPatience)) << app.stop();
  // The other builds ask as soon as the window's main loop runs; give this one as long again and more.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(visibleWindowsOf(app.pid()).size(), 1u) << "a window other than the main one appeared";
  const std::string output = app.stop();
  EXPECT_EQ(server_->requests("/updates.json"), 0);
  EXPECT_EQ(server_->requests("/corvane.tar.gz"), 0);
  EXPECT_THAT(updaterLines(output), ::testing::IsEmpty()) << output;
  EXPECT_EQ(folderHashes(installed), before);
}

}  // namespace
