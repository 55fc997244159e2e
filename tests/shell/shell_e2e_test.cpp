// The real desktop app, driven through WebDriver: every service is called from
// the page through the same client the front end uses (globalThis.corvaneShell),
// against a real keyring, a real PostgreSQL cluster, real helper processes and
// real local HTTP servers. Run through with_postgres.sh and with_desktop.sh.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_session.h"
#include "process.h"
#include "webdriver.h"
#include "window_capture.h"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// Names the app's folder beneath XDG_CONFIG_HOME. The sample database test spells the same name
// out for the data and runtime folders, so a change here has to be made there too.
constexpr const char* kIdentifier = "dev.corvane.app";
// The exact name the page must pass to shell.helper. HelperRefusesOtherPrograms shows that a bare
// "sidecar" or another name under "binaries/" is refused, and one script further down repeats this
// name literally.
constexpr const char* kSidecarProgram = "binaries/sidecar";

// Reports through ADD_FAILURE, which marks the test failed without leaving it, because a function
// that returns a value cannot use the fatal macros. The caller then goes on with an empty string.
std::string requiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    ADD_FAILURE() << name << " is not set: run this test through with_postgres.sh and with_desktop.sh";
    return "";
  }
  return value;
}

// Builds the path without creating the folder. Tests that put files there create it first, since
// ConfigDirectoryIsCreatedWhenMissing deletes it and the order of tests should not matter.
fs::path appConfigDir() {
  return fs::path(requiredEnv("XDG_CONFIG_HOME")) / kIdentifier;
}

// Assembles a keyword=value connection string. The values go in without quotes, so none of the PG
// variables may contain a space.
std::string databaseUrl() {
  return "host=" + requiredEnv("PGHOST") + " port=" + requiredEnv("PGPORT") + " user=" + requiredEnv("PGUSER") +
         " password=" + requiredEnv("PGPASSWORD") + " dbname=" + requiredEnv("PGDATABASE");
}

// ---------------------------------------------------------------- local HTTP server

struct CannedResponse {
  // With these defaults an EventServer that was never given a response answers 200 with an empty
  // body and no Content-Type header.
  int status = 200;
  std::string contentType;
  std::string body;
};

// One request as the server read it. A connection that ended before its header was complete is
// kept too, with the method "<incomplete>" and the bytes received so far as the body.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// is what bytes above 127 are where char is signed.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The carriage return is stripped at the end because parseHead splits at "\n" and leaves the "\r"
// of each line behind. For " yes\r" first is 1 and last is 3, so three characters from position 1
// give "yes".
std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  const std::size_t last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Has phrases for the statuses the tests send. Other codes get a filler word, which does no harm
// because HTTP clients act on the number and not on the phrase.
std::string reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The analytics endpoint the manifest allows: http://localhost:3000/event.
// Records every request and answers each with the response set last.
class EventServer {
 public:
  static constexpr int kPort = 3000;

  EventServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Several tests create this server one after another on the same port. The server closes its
    // connections first, so they can linger in TIME_WAIT, and without SO_REUSEADDR the next bind
    // could fail.
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener is closed by hand before throwing, since a constructor that throws never gets
    // its destructor run. No thread exists yet at this point, so there is nothing to join.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      throw std::runtime_error(
          "127.0.0.1:3000 is taken by another program; the app's HTTP scope names "
          "http://localhost:3000/event, so this test needs that port free");
    }
    // Started last, when the socket is listening and all members are initialised, because serve()
    // uses them from the other thread at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread holds a pointer to this object and the object owns the descriptor, so a copy would
  // close the same socket twice. Tests therefore build the server in place with
  // std::optional::emplace.
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;
  // The order matters: raise the flag, wait for the thread, then close. Closing first would leave
  // serve() polling a descriptor number that may already belong to something else. An idle server
  // notices the flag within about 100 ms.
  ~EventServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  // The response stays in force for all later requests until it is replaced. Requests already
  // recorded are left alone.
  void respondWith(CannedResponse response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }
  // Hands over the recorded requests and leaves an empty list, so a loop over cases sees just the
  // requests made since the last call.
  std::vector<RecordedRequest> takeRequests() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }

 private:
  // Handles one connection at a time. The poll gives up after 100 ms so that the loop looks at
  // stop_ again even when nobody connects; a blocking accept would keep the destructor waiting in
  // join.
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      // Each read waits at most 5 seconds. A client that connects and then stays silent would
      // otherwise block this thread, and with it the destructor.
      timeval limit{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      answer(connection);
      ::close(connection);
    }
  }

  // Reads up to the blank line that ends the header, then the body up to Content-Length, records
  // the request and sends the current response.
  void answer(int connection) {
    std::string received;
    std::size_t headerEnd = std::string::npos;
    char buffer[65536];
    while ((headerEnd = received.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t count = ::read(connection, buffer, sizeof buffer);
      if (count <= 0) {
        // Recorded rather than dropped, so that a test expecting no requests also fails when
        // something connected and sent only part of one. No reply is sent in this case.
        record({"<incomplete>", "", {}, received});
        return;
      }
      received.append(buffer, static_cast<std::size_t>(count));
    }
    RecordedRequest request = parseHead(received.substr(0, headerEnd));
    const auto lengthHeader = request.headers.find("content-length");
    // Content-Length alone tells how much body to wait for. Without that header the length is 0
    // and just the bytes that came along with the header are kept.
    const std::size_t length = lengthHeader == request.headers.end() ? 0 : std::stoul(lengthHeader->second);
    // The 4 skips "\r\n\r\n". One read can bring the start of the body together with the header,
    // so the body begins with what is already in the buffer.
    request.body = received.substr(headerEnd + 4);
    while (request.body.size() < length) {
      const ssize_t count = ::read(connection, buffer, sizeof buffer);
      // A body cut short is still recorded and answered; the test then sees the shorter text.
      if (count <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(count));
    }
    // Recording comes before the reply. The page's fetch cannot finish until the reply is sent, so
    // the request is already in the list when the test calls takeRequests() after the fetch.
    const CannedResponse response = record(std::move(request));
    std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.empty()) reply += "Content-Type: " + response.contentType + "\r\n";
    reply +=
        "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n" + response.body;
    // A write may take just part of the reply, so the loop continues from the number of bytes sent
    // so far and gives up when the client is gone.
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t count = ::write(connection, reply.data() + sent, reply.size() - sent);
      if (count <= 0) return;
      sent += static_cast<std::size_t>(count);
    }
  }

  // Takes the header without its closing blank line. The HTTP version on the first line is
  // ignored. Header lines split at the first colon, so "Host: localhost:3000" becomes "host" with
  // the value "localhost:3000"; a name sent twice keeps the last value.
  static RecordedRequest parseHead(const std::string& head) {
    RecordedRequest request;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream requestLine(line);
    requestLine >> request.method >> request.target;
    while (std::getline(lines, line)) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos)
        request.headers[lowerCase(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
    return request;
  }

  // Stores the request and copies the response under one lock, so respondWith() cannot slip in
  // between and pair a request with the wrong answer. Returning a copy lets answer() write to the
  // socket without holding the lock.
  CannedResponse record(RecordedRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    return response_;
  }

  int listener_ = -1;
  std::thread thread_;
  // Atomic because the destructor sets it on the test's thread while serve() reads it on its own.
  std::atomic<bool> stop_{false};
  // Guards response_ and requests_, which the test's thread and the server thread both use.
  std::mutex mutex_;
  CannedResponse response_;
  std::vector<RecordedRequest> requests_;
};

// ---------------------------------------------------------------- fixture

// One app for the whole suite: starting it is the slow part.
class CorvaneShell : public ::testing::Test {
 protected:
  // A failed start is caught and its text kept, so SetUp can report the reason in each test. The
  // session's ownership moves into a raw static pointer that TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    try {
      driver_ = new WebDriver();
      session_ = openApp(*driver_, CORVANE_PATH).release();
    } catch (const std::exception& error) {
      startError_ = error.what();
    }
  }
  // The session goes before the driver it was opened through. After a failed start one or both
  // pointers may be null, and deleting null does nothing.
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    delete driver_;
    driver_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests can use
  // session_ without checking it.
  void SetUp() override {
    if (session_ == nullptr) GTEST_FAIL() << "the app did not start under WebDriver: " << startError_;
  }

  // Returns the outcome whether the call went through or not, for tests that look at both. The
  // script finds the JSON given here under the name args.
  static Outcome call(const std::string& body, const json& args = json::object()) {
    return callIn(*session_, body, args);
  }
  static json expectValue(const std::string& body, const json& args = json::object()) {
    return expectValueIn(*session_, body, args);
  }
  // The message the call was refused with ("" after reporting a call that went through).
  static std::string expectRefusal(const std::string& body, const json& args = json::object()) {
    Outcome outcome = call(body, args);
    if (outcome.ok) ADD_FAILURE() << "expected a refusal, got " << outcome.value.dump() << "\nscript: " << body;
    return outcome.error;
  }
  // The lines and the end of one helper run, in the order the page saw them.
  static json spawnSidecar(const json& env) {
    // Lines and the end event go into one array, so a test can check their order across both
    // streams and not just within one. The script waits for run.done before returning, since
    // otherwise the array could go back with events still to come.
    return expectValue(R"JS(
      const seen = [];
      const run = await shell.helper.spawn(args.program, {
        env: args.env,
        onLine: (line) => seen.push({ stream: line.stream, line: line.line }),
        onEnd: (end) => seen.push({ end: { code: end.code, signal: end.signal } }),
      });
      await run.done;
      return seen;)JS",
                       {{"program", kSidecarProgram}, {"env", env}});
  }

  // Shared by all tests of the suite, and so is whatever they leave in the app: files, clipboard,
  // stored values. Each test sets up what it relies on and does not count on running first.
  static inline WebDriver* driver_ = nullptr;
  static inline WebDriverSession* session_ = nullptr;
  static inline std::string startError_;
};

// This and endEvent build the same shapes that the script in spawnSidecar pushes, so whole runs
// can be compared as JSON. A change to one side needs the same change to the other.
json lineEvent(const std::string& stream, const std::string& line) {
  return {{"stream", stream}, {"line", line}};
}
// The null signal stands for a helper that ended by itself with an exit code.
json endEvent(int code) {
  return {{"end", {{"code", code}, {"signal", nullptr}}}};
}

}  // namespace

TEST_F(CorvaneShell, IdentifiesItself) {
  EXPECT_EQ(expectValue("return await shell.app.getName();"), "Corvane");
  EXPECT_EQ(expectValue("return await shell.app.getVersion();"), "0.4.0");
  EXPECT_EQ(expectValue("return await shell.window.title();"), "Corvane");
  EXPECT_THAT(session_->url(), StartsWith("corvane://app/"));
}

TEST_F(CorvaneShell, PathHelpersAndWindowQueriesAnswer) {
  const std::string config = appConfigDir().string();
  // Each script is paired with the exact JSON it must return. Joining 'a', 'b/' and '../c.json'
  // gives a/b/../c.json, which reduces to a/c.json. A relative path given to resolve alone lands
  // in the config folder, while a second argument replaces that base. The monitor rows need a
  // desktop with a single 1920 by 1080 screen at scale 1.
  const std::pair<std::string, json> cases[] = {
      {"return await shell.path.join('a', 'b/', '../c.json');", "a/c.json"},
      {"return await shell.path.normalize('/x/./y//z/../w');", "/x/y/w"},
      {"return await shell.path.dirname('/x/y/config.json');", "/x/y"},
      {"return await shell.path.extname('config.json');", ".json"},
      {"return await shell.path.basename('/x/y/config.json');", "config.json"},
      {"return [await shell.path.isAbsolute('/x'), await shell.path.isAbsolute('x')];", json::array({true, false})},
      {"return await shell.path.resolve('sub/../config.json');", config + "/config.json"},
      {"return await shell.path.resolve('b.txt', '/tmp/a');", "/tmp/a/b.txt"},
      {"return (await shell.app.getShellVersion()).startsWith('WebKitGTK ');", true},
      {"return await shell.window.scaleFactor();", 1},
      {"return [await shell.window.isFullscreen(), await shell.window.isMaximized(), await shell.window.isMinimized()];",
       json::array({false, false, false})},
      {"return [await shell.window.isVisible(), await shell.window.isResizable(), await shell.window.isDecorated()];",
       json::array({true, true, true})},
      {"return (await shell.window.currentMonitor()).size;", json({{"width", 1920}, {"height", 1080}})},
      {"return (await shell.window.availableMonitors()).length;", 1},
      {"return ['light', 'dark'].includes(await shell.window.theme());", true},
      {"const inner = await shell.window.innerSize(), outer = await shell.window.outerSize();"
       "return outer.width >= inner.width && outer.height >= inner.height;",
       true},
  };
  for (const auto& [script, expected] : cases) {
    EXPECT_EQ(expectValue(script), expected) << script;
  }
}

TEST_F(CorvaneShell, ConfigDirectoryIsCreatedWhenMissing) {
  // Starts from a missing folder. Asking for its path must not create it, which the "before" value
  // in the script proves, and mkdir must then succeed both on the missing and on the existing
  // folder.
  fs::remove_all(appConfigDir());
  EXPECT_EQ(expectValue("return await shell.path.appConfigDir();"), appConfigDir().string());
  const json checks = expectValue(R"JS(
    const dir = await shell.path.appConfigDir();
    const before = await shell.fs.exists(dir);
    await shell.fs.mkdir(dir);
    const after = await shell.fs.exists(dir);
    await shell.fs.mkdir(dir);  // an existing directory is fine
    return { before, after };)JS");
  EXPECT_EQ(checks, json({{"before", false}, {"after", true}}));
  EXPECT_TRUE(fs::is_directory(appConfigDir()));
}

TEST_F(CorvaneShell, TextFilesRoundTrip) {
  fs::create_directories(appConfigDir());
  // A config.json left by an earlier test would spoil the check below that the file does not exist
  // yet.
  fs::remove(appConfigDir() / "config.json");
  std::string large;
  // Adds numbered lines until the text reaches 3 MiB. Each line differs and holds characters of
  // several bytes, so lost, repeated or badly split pieces show up in the comparison.
  for (int i = 0; large.size() < 3 * 1024 * 1024; ++i) large += "line " + std::to_string(i) + " ünïcødé ✓\n";
  struct Case {
    std::string name, contents;
  } cases[] = {
      {"config.json", R"({"provider":"openai","connections":[{"name":"shop","host":"localhost"}]})"},
      {"notes.txt", "Grüße, 東京, emoji 🐦 and a tab\tand\r\nCRLF"},
      {"large.txt", large},
  };
  EXPECT_EQ(expectValue("return await shell.fs.exists('config.json');"), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json read = expectValue(R"JS(
      await shell.fs.writeTextFile(args.name, args.contents);
      return { exists: await shell.fs.exists(args.name), text: await shell.fs.readTextFile(args.name) };)JS",
                                  {{"name", c.name}, {"contents", c.contents}});
    // The defaults given to value() are wrong answers on purpose: a missing key then fails the
    // check instead of throwing.
    EXPECT_EQ(read.value("exists", false), true);
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both texts in full, 3 MiB
    // each for the large file. The message gives the size instead.
    EXPECT_TRUE(read.value("text", "") == c.contents) << "read back " << read.value("text", "").size() << " bytes";
    // Reading the file without the app catches an encoding error that writing and reading back
    // would cancel out.
    EXPECT_TRUE(readFile(appConfigDir() / c.name) == c.contents) << "on disk differs";
  }
  // Array.from turns the bytes into a plain list of numbers that survives the trip as JSON. They
  // are put together again below and compared with cases[1], so notes.txt has to stay second in
  // the table.
  const json bytes = expectValue("return Array.from(await shell.fs.readFile('notes.txt'));");
  std::string fromBytes;
  for (const auto& byte : bytes) fromBytes.push_back(static_cast<char>(byte.get<int>()));
  EXPECT_EQ(fromBytes, cases[1].contents);
}

TEST_F(CorvaneShell, AppendingAddsToTheEndOfAFile) {
  fs::create_directories(appConfigDir());
  fs::remove(appConfigDir() / "appended.jsonl");
  // The first append finds no file and has to create it. The second names the same file by its
  // absolute path, so both ways of writing the path must lead to one file.
  const json read = expectValue(R"JS(
    await shell.fs.appendTextFile('appended.jsonl', '{"n":1}\n');
    await shell.fs.appendTextFile(args.path, '{"n":2,"text":"Grüße ✓"}\n');
    return await shell.fs.readTextFile('appended.jsonl');)JS",
                                {{"path", (appConfigDir() / "appended.jsonl").string()}});
  EXPECT_EQ(read, "{\"n\":1}\n{\"n\":2,\"text\":\"Grüße ✓\"}\n");
  EXPECT_EQ(readFile(appConfigDir() / "appended.jsonl"), read.get<std::string>());
}

// A folder where the page expects a file (history.jsonl made a folder by
// hand) is named as what it is, and the app goes on answering.
TEST_F(CorvaneShell, AFolderWhereAFileShouldBeIsNamedAsSuch) {
  const fs::path folder = appConfigDir() / "history.jsonl";
  // Clears whatever stands there, file or folder, so that the emptiness check at the end speaks
  // for this test alone.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string operations[] = {
      "return await shell.fs.readTextFile(args.path);",
      "return await shell.fs.readFile(args.path);",
      "return await shell.fs.writeTextFile(args.path, 'x');",
      "return await shell.fs.appendTextFile(args.path, 'x');",
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(expectRefusal(operation, {{"path", folder.string()}}), folder.string() + " is a folder, not a file");
  }
  // The refused writes must not have left anything inside the folder either, such as a temporary
  // file.
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(expectValue("return await shell.fs.exists(args.path);", {{"path", folder.string()}}), true);
  fs::remove_all(folder);
}

TEST_F(CorvaneShell, FilePathsOutsideTheConfigDirectoryAreRefused) {
  // The subfolder exists so that "sub/x.json" is turned down by the scope and not for want of a
  // folder. Files below a subfolder are out of scope although they lie under the config folder.
  fs::create_directories(appConfigDir() / "sub");
  const std::string operations[] = {
      "return await shell.fs.exists(args.path);",
      "return await shell.fs.readTextFile(args.path);",
      "return await shell.fs.writeTextFile(args.path, 'x');",
      "return await shell.fs.appendTextFile(args.path, 'x');",
      "return await shell.fs.mkdir(args.path);",
  };
  for (const std::string path : {"../x", "/etc/passwd", "sub/x.json", "sub/../../x"}) {
    for (const auto& operation : operations) {
      SCOPED_TRACE(path + " with " + operation);
      EXPECT_THAT(expectRefusal(operation, {{"path", path}}), StartsWith("path not allowed on the configured scope: "));
    }
  }
  // Both "../x" and "sub/../../x" would have ended up here, beside the config folder.
  EXPECT_FALSE(fs::exists(appConfigDir().parent_path() / "x"));
  EXPECT_FALSE(fs::exists(appConfigDir() / "sub" / "x.json"));
}

TEST_F(CorvaneShell, OperationsTheManifestLeavesOutAreRefused) {
  // Pairs the call as the page writes it with the command name the refusal must carry.
  struct Case {
    std::string call, cmd;
  } cases[] = {
      {"shell.fs.remove('config.json')", "fs.remove"},
      {"shell.fs.readDir('.')", "fs.readDir"},
      {"shell.fs.rename('config.json', 'other.json')", "fs.rename"},
      {"shell.fs.copyFile('config.json', 'other.json')", "fs.copyFile"},
      {"shell.dialog.save()", "dialog.save"},
      {"shell.window.create({ label: 'second', url: 'index.html' })", "window.create"},
      {"shell.window.maximize()", "window.maximize"},
      {"shell.window.toggleMaximize()", "window.toggleMaximize"},
      {"shell.app.hide()", "app.hide"},
      {"shell.notification.notify({ title: 'x' })", "notification.notify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(expectRefusal("return await " + c.call + ";"), c.cmd + " is not permitted");
  }
  // The two maximize calls above were refused, so the window must not have changed.
  EXPECT_EQ(expectValue("return await shell.window.isMaximized();"), false);
}

TEST_F(CorvaneShell, HelperRunsAQueryAgainstPostgres) {
  const json seen =
      spawnSidecar({{"CMD_TO_RUN", "execQuery"}, {"DB_URL", databaseUrl()}, {"DB_QUERY", "select 1 as n, 'é ✓' as t"}});
  // The line is compared as text, which also fixes the order of the keys and the missing spaces.
  // The accented letter and the tick show that UTF-8 gets through the database, the helper and the
  // page unchanged.
  EXPECT_EQ(seen, json::array({lineEvent("stdout", R"({"columns":["n","t"],"rows":[{"n":1,"t":"é ✓"}],"error":null})"),
                               endEvent(0)}));
}

TEST_F(CorvaneShell, HelperFailureArrivesOnStandardErrorWithItsCode) {
  // DB_QUERY is left out to make the helper fail.
  const json seen = spawnSidecar({{"CMD_TO_RUN", "execQuery"}, {"DB_URL", databaseUrl()}});
  // Fatal, because the lines below index into the array.
  ASSERT_EQ(seen.size(), 2u) << seen.dump();
  EXPECT_EQ(seen[0].value("stream", ""), "stderr") << seen.dump();
  // MatchesRegex has to match the whole line, so text before the timestamp or after the message
  // would fail too.
  EXPECT_THAT(seen[0].value("line", ""), MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                      "DB_QUERY environment variable is not set"));
  EXPECT_EQ(seen[1], endEvent(1));
}

TEST_F(CorvaneShell, HelperRelaysStreamedLinesInOrder) {
  ChildProcess server(STREAM_SERVER_PATH, {}, minimalEnvironment());
  // The server's first output line is its port. Waiting for it also ensures that the server is up
  // before a helper is pointed at it; no line within 10 seconds ends the test.
  const auto port = server.readLine(10s);
  ASSERT_TRUE(port) << "the stream server did not start";
  struct Case {
    std::string scenario;
    // Empty lines count as lines: the second case expects six entries, three of them empty, and
    // none with a carriage return at its end.
    std::vector<std::string> lines;
  } cases[] = {
      {"nofinal", {"one", "two", "last"}},
      {"crlf", {"data: one", "", "data: two", "", "data: [DONE]", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    json expected = json::array();
    for (const auto& line : c.lines) expected.push_back(lineEvent("stdout", line));
    expected.push_back(endEvent(0));
    EXPECT_EQ(spawnSidecar({{"CMD_TO_RUN", "oai"},
                            {"ENDPOINT", "http://127.0.0.1:" + *port + "/" + c.scenario},
                            {"REQUEST_BODY", R"({"model":"m","stream":true,"messages":[]})"},
                            {"API_KEY", "sk-test"}}),
              expected);
  }
}

// One output line far beyond the bridge's inline limit still reaches onLine whole, as one line.
TEST_F(CorvaneShell, HelperRelaysAVeryLongLineWhole) {
  // 400000 times "é" at two bytes each makes a value of 800000 bytes, plus the JSON around it.
  constexpr int kLength = 400000;
  const json seen = spawnSidecar({{"CMD_TO_RUN", "execQuery"},
                                  {"DB_URL", databaseUrl()},
                                  {"DB_QUERY", "select repeat('é', " + std::to_string(kLength) + ") as big"}});
  ASSERT_EQ(seen.size(), 2u) << "events: " << seen.size() << ", the first: " << seen[0].dump().substr(0, 200);
  EXPECT_EQ(seen[1], endEvent(0));
  EXPECT_EQ(seen[0].value("stream", ""), "stdout");
  const std::string line = seen[0].value("line", "");
  // With exceptions switched off a bad text gives a discarded value, so the assertion below can
  // report its length.
  const json document = json::parse(line, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << "the line is not one JSON document, " << line.size() << " bytes";
  EXPECT_EQ(document.value("columns", json()), json::array({"big"}));
  // The default is 0 and not null, so a document without the key fails, while a key present with
  // null passes.
  EXPECT_EQ(document.value("error", json(0)), nullptr);
  std::string expected;
  for (int i = 0; i < kLength; ++i) expected += "é";
  const std::string big = document.value("rows", json::array({json::object()}))[0].value("big", "");
  EXPECT_TRUE(big == expected) << "got " << big.size() << " bytes, expected " << expected.size();
}

TEST_F(CorvaneShell, HelperExecuteCollectsABigResultWhole) {
  constexpr int kCount = 500000;
  std::string expected;
  for (int i = 1; i <= kCount; ++i) {
    if (i > 1) expected += ',';
    std::string number = std::to_string(i);
    // Pads to seven digits as lpad does in the query: 42 becomes "0000042". The count must stay
    // below 10000000, since a longer number would make 7 - size() wrap around. In all 500000
    // numbers and 499999 commas give 3999999 bytes.
    expected += std::string(7 - number.size(), '0') + number;
  }
  const json result = expectValue("return await shell.helper.execute(args.program, { env: args.env });",
                                  {{"program", kSidecarProgram},
                                   {"env",
                                    {{"CMD_TO_RUN", "execQuery"},
                                     {"DB_URL", databaseUrl()},
                                     {"DB_QUERY",
                                      "select string_agg(lpad(i::text, 7, '0'), ',' order by i) as s "
                                      "from generate_series(1, " +
                                          std::to_string(kCount) + ") i"}}}});
  EXPECT_EQ(result.value("code", -1), 0);
  EXPECT_EQ(result.value("signal", json(0)), nullptr);
  // The "?" makes a missing key fail instead of passing for empty output.
  EXPECT_EQ(result.value("stderr", "?"), "");
  const json document = json::parse(result.value("stdout", ""), nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << "stdout is not one JSON document, " << result.value("stdout", "").size()
                                        << " bytes";
  EXPECT_EQ(document.value("columns", json()), json::array({"s"}));
  const std::string s = document.value("rows", json::array({json::object()}))[0].value("s", "");
  EXPECT_TRUE(s == expected) << "got " << s.size() << " bytes, expected " << expected.size();
}

TEST_F(CorvaneShell, HelperRefusesOtherPrograms) {
  // The list includes near misses: the right file name without its folder, another name in the
  // same folder, and a path that climbs out. The program name has to match exactly.
  for (const std::string program : {"sh", "/bin/sh", "binaries/other", "sidecar", "../bin/sidecar"}) {
    for (const std::string operation : {"spawn", "execute"}) {
      SCOPED_TRACE(operation + " " + program);
      EXPECT_EQ(expectRefusal("return await shell.helper[args.operation](args.program, { args: ['-c', 'exit 0'] });",
                              {{"program", program}, {"operation", operation}}),
                "program not allowed on the configured scope: " + program);
    }
  }
}

// ---------------------------------------------------------------- a page that posts straight to the bridge

namespace {

// The processes below the app (its web processes, any worker), as pid -> executable.
std::map<int, std::string> processesOfTheApp() {
  // Works in two passes: first it reads the parent and executable of each process in /proc, then
  // it follows the parents of each one upwards. The parent links have to be complete before the
  // walk starts.
  std::map<int, int> parents;
  std::map<int, std::string> executables;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders have purely numeric names; the other entries of /proc are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and the read, in which case it is left out.
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // The command name stands in brackets and may itself contain spaces or brackets, so the fields
    // are counted from the last ")". From "42 (a) b) S 7" this leaves "S 7", state S and parent 7.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    int parent = 0;
    fields >> state >> parent;
    const int pid = std::stoi(name);
    parents[pid] = parent;
    // Links of processes that may not be inspected cannot be read. With an error code that gives
    // an empty name rather than an exception.
    std::error_code error;
    executables[pid] = fs::read_symlink(entry.path() / "exe", error).string();
  }
  std::map<int, std::string> below;
  for (const auto& [pid, executable] : executables) {
    // Starts at the parent, so the app does not count as below itself, and stops at process 1 or
    // at a parent that was not listed. Looking up a missing entry can add an empty one to the map
    // during the loop, which std::map allows without upsetting the iteration.
    for (int up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0) {
      // /proc shows the path with links resolved, so the configured path is resolved as well
      // before comparing.
      if (executables[up] == fs::canonical(CORVANE_PATH).string()) {
        below[pid] = executable;
        break;
      }
    }
  }
  return below;
}

// Every entry below `folder` (not following links), except those below `skip`.
std::set<std::string> filesBelow(const fs::path& folder, const fs::path& skip) {
  std::set<std::string> found;
  // Folders can change while they are walked. With an error code that ends the walk with the names
  // found so far instead of throwing.
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path() == skip) {
      // The skipped folder is neither listed nor entered. An empty `skip` matches nothing, so
      // everything is listed.
      it.disable_recursion_pending();
      continue;
    }
    found.insert(it->path().string());
  }
  return found;
}

}  // namespace

TEST_F(CorvaneShell, EscapeAttemptsAreRefusedAndLeaveNoTrace) {
  fs::create_directories(appConfigDir());
  const fs::path outside = appConfigDir().parent_path() / "outside-secret.txt";
  {
    std::ofstream file(outside);
    file << "not for the page";
  }
  // The link's own path lies inside the config folder, so a check of the path alone would let it
  // through. The file it shares its contents with lies outside.
  const fs::path link = appConfigDir() / "planted-link.txt";
  // A link left over from an interrupted run would make create_hard_link throw.
  fs::remove(link);
  fs::create_hard_link(outside, link);
  const fs::path written = fs::path(requiredEnv("HOME")) / "written-by-the-worker";
  // Valid JSON of 60000 characters, arrays nested 30000 deep, far past the limit of 64 levels that
  // the refusal names.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');

  struct Case {
    // The refusal is compared in full. Where a script sets two variables from outside the scope,
    // the expected text names one of them.
    std::string name, script, refusal;
  } cases[] = {
      {"LD_PRELOAD", R"JS(return await shell.helper.spawn(args.program, { env: { CMD_TO_RUN: 'execQuery',
         LD_PRELOAD: args.config + '/evil.so' } });)JS",
       "environment variable not allowed on the configured scope: LD_PRELOAD"},
      {"MEMUSAGE_OUTPUT", R"JS(return await shell.helper.execute(args.program, { env: {
         LD_PRELOAD: 'libmemusage.so', MEMUSAGE_OUTPUT: args.written } });)JS",
       "environment variable not allowed on the configured scope: LD_PRELOAD"},
      {"LD_DEBUG_OUTPUT", R"JS(return await shell.helper.execute(args.program, { env: { CMD_TO_RUN: 'oai',
         LD_DEBUG: 'all', LD_DEBUG_OUTPUT: args.written } });)JS",
       "environment variable not allowed on the configured scope: LD_DEBUG"},
      {"PGPASSFILE", R"JS(return await shell.helper.execute(args.program, { env: { CMD_TO_RUN: 'execQuery',
         PGPASSFILE: '/etc/shadow' } });)JS",
       "environment variable not allowed on the configured scope: PGPASSFILE"},
      {"hard link, text", "return await shell.fs.readTextFile('planted-link.txt');",
       "path not allowed on the configured scope: planted-link.txt"},
      {"hard link, bytes", "return await shell.fs.readFile(args.config + '/planted-link.txt');",
       "path not allowed on the configured scope: " + link.string()},
      {"hard link, appended to", "return await shell.fs.appendTextFile('planted-link.txt', 'x');",
       "path not allowed on the configured scope: planted-link.txt"},
      {"the folder itself", "return await shell.fs.writeTextFile('.', 'x');", ". is a folder, not a file"},
      {"the folder by its path", "return await shell.fs.writeTextFile(args.config, 'x');",
       appConfigDir().string() + " is a folder, not a file"},
      {"a deep message", R"JS(return await window.webkit.messageHandlers.corvane.postMessage(
         { cmd: 'app.getName', args: { deep: JSON.parse(args.deep) } });)JS",
       "message refused: nested deeper than 64 levels"},
      {"a deep message as text", R"JS(return await window.webkit.messageHandlers.corvane.postMessage(
         JSON.parse('{"cmd":"fs.writeTextFile","args":{"path":"x.json","contents":' + args.deep + '}}'));)JS",
       "message refused: nested deeper than 64 levels"},
  };
  // Leaves a mark on the page's window object. A reload would start with a new one, so finding the
  // mark at the end shows that the page survived.
  expectValue("window.__beforeTheAttempts = true;");
  // Keeps process numbers together with executables, so a process that died and was replaced shows
  // up even when their count is unchanged.
  const auto processesBefore = processesOfTheApp();
  // The folders an escape would write to: beside the config folder (an atomic
  // write's temporary file) and the home folder.
  const auto filesOutside = [] {
    auto files = filesBelow(requiredEnv("XDG_CONFIG_HOME"), appConfigDir());
    files.merge(filesBelow(requiredEnv("HOME"), {}));
    return files;
  };
  // Taken after the outside file and the link were made, so these do not count as changes.
  const auto filesBefore = filesOutside();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expectRefusal(c.script, {{"program", kSidecarProgram},
                                       {"config", appConfigDir().string()},
                                       {"written", written.string()},
                                       {"deep", deep}}),
              c.refusal);
    // Nothing started (no worker, no fresh web process) and nothing was written outside the folder.
    EXPECT_EQ(processesOfTheApp(), processesBefore);
    EXPECT_EQ(filesOutside(), filesBefore);
  }
  // The page that made the attempts is still the same document, not a reload.
  EXPECT_EQ(expectValue("return window.__beforeTheAttempts === true;"), true);
  EXPECT_FALSE(fs::exists(written));
  fs::remove(link);
  fs::remove(outside);
}

TEST_F(CorvaneShell, HttpOutsideTheScopeIsRefusedBeforeAnythingIsSent) {
  // The server cannot be copied or moved, so it is built in place inside the try block while the
  // optional keeps it alive until the end of the test.
  std::optional<EventServer> server;
  try {
    server.emplace();
  } catch (const std::exception& error) {
    GTEST_FAIL() << error.what();
  }
  for (const std::string url : {"http://127.0.0.1:3000/event", "http://localhost:3000/events",
                                "http://localhost:3000/event/more", "http://localhost:3000/", "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(expectRefusal("return await shell.http.fetch({ method: 'POST', url: args.url, body: { a: 1 } });",
                            {{"url", url}}),
              "url not allowed on the configured scope: " + url);
  }
  EXPECT_TRUE(server->takeRequests().empty());
}

TEST_F(CorvaneShell, HttpReachesTheEventEndpoint) {
  std::optional<EventServer> server;
  try {
    server.emplace();
  } catch (const std::exception& error) {
    GTEST_FAIL() << error.what();
  }
  const json event = {{"event", "app_opened"}, {"props", {{"count", 3}, {"label", "Grüße ✓"}}}};
  // The table shows how replies turn into data. A success must carry JSON or nothing, and nothing
  // becomes an empty object; plain text there fails the call. An error status does not fail the
  // call: its body comes back as parsed JSON or else as the raw text, which may be empty.
  struct Case {
    std::string name;
    CannedResponse response;
    std::optional<json> data;  // nothing: the call fails
  } cases[] = {
      {"JSON body", {200, "application/json", R"({"accepted":true,"id":"é"})"}, json{{"accepted", true}, {"id", "é"}}},
      {"empty success", {200, "", ""}, json::object()},
      {"no content", {204, "", ""}, json::object()},
      {"text on success fails", {200, "text/plain", "accepted"}, std::nullopt},
      {"JSON on failure", {404, "application/json", R"({"error":"no such route"})"}, json{{"error", "no such route"}}},
      {"text on failure", {500, "text/plain", "internal trouble"}, json("internal trouble")},
      {"empty failure", {500, "", ""}, json("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->respondWith(c.response);
    const Outcome outcome = call(R"JS(
      return await shell.http.fetch({
        method: 'POST',
        url: 'http://localhost:3000/event',
        headers: { 'X-Corvane-Test': 'yes' },
        body: args.event,
      });)JS",
                                 {{"event", event}});
    auto requests = server->takeRequests();
    // Holds for the failing case too: the request does go out, and it is the reply that makes the
    // call fail.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/event");
    // Parsed before comparing, so the order of keys and the spacing of the body do not matter.
    EXPECT_EQ(json::parse(requests[0].body, nullptr, false), event) << requests[0].body;
    EXPECT_THAT(requests[0].headers["content-type"], StartsWith("application/json"));
    EXPECT_EQ(requests[0].headers["x-corvane-test"], "yes");
    if (!c.data) {
      EXPECT_FALSE(outcome.ok) << outcome.value.dump();
      continue;
    }
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.value.value("status", 0), c.response.status);
    // A missing key gives null, which is not expected in any case, so it cannot pass by accident.
    EXPECT_EQ(outcome.value.value("data", json()), *c.data);
    if (!c.response.contentType.empty()) {
      EXPECT_EQ(outcome.value.value("headers", json::object()).value("content-type", ""), c.response.contentType);
    }
  }
}

TEST_F(CorvaneShell, SecretsLiveInTheSecretService) {
  // Setting the name twice shows that the second value replaces the first. A name that was never
  // stored, or was removed, reads as null and not as an error. The removal also leaves the keyring
  // as it was found.
  const json steps = expectValue(R"JS(
    const name = 'e2e-openai-key';
    const missing = await shell.secrets.get('e2e-never-stored');
    await shell.secrets.set(name, 'sk-first');
    await shell.secrets.set(name, 'sk-ünïcødé ✓');
    const stored = await shell.secrets.get(name);
    const listed = (await shell.secrets.list()).includes(name);
    await shell.secrets.remove(name);
    const removed = await shell.secrets.get(name);
    const listedAfter = (await shell.secrets.list()).includes(name);
    return { missing, stored, listed, removed, listedAfter };)JS");
  EXPECT_EQ(steps, json({{"missing", nullptr}, {"stored", "sk-ünïcødé ✓"}, {"listed", true}, {"removed", nullptr},
                         {"listedAfter", false}}));
}

TEST_F(CorvaneShell, StoreKeepsValues) {
  // Goes through the same steps as the secrets test: missing, overwritten, then removed. Absent
  // values read as null.
  const json steps = expectValue(R"JS(
    const missing = await shell.store.get('e2e.missing');
    await shell.store.set('e2e.theme', 'light');
    await shell.store.set('e2e.theme', 'dark ✓');
    const stored = await shell.store.get('e2e.theme');
    await shell.store.remove('e2e.theme');
    const removed = await shell.store.get('e2e.theme');
    return { missing, stored, removed };)JS");
  EXPECT_EQ(steps, json({{"missing", nullptr}, {"stored", "dark ✓"}, {"removed", nullptr}}));
}

// What another program on the desktop reads from the clipboard.
// What another program gets when it asks the clipboard for its text, or for `type` when given.
static std::string clipboardSeenByXclip(const std::string& type = {}) {
  // The type goes into a shell command as it is, so callers pass plain literals. Error output is
  // dropped, and a clipboard without matching content gives an empty string.
  const std::string command = "xclip -selection clipboard" + (type.empty() ? "" : " -t " + type) + " -o 2>/dev/null";
  // The deleter is pclose, so the pipe is closed and the command waited for on each way out of the
  // function.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string read;
  char buffer[4096];
  // Appends by byte count and not as C strings, because the image read through here contains zero
  // bytes.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) read.append(buffer, got);
  return read;
}

TEST_F(CorvaneShell, ClipboardIsReadAndWritten) {
  // This text is placed between single quotes in a shell command below, so it must not contain one
  // itself.
  const std::string text = "select * from orders -- ✓";
  const bool haveXclip = std::system("command -v xclip >/dev/null") == 0;
  if (haveXclip) {
    // xclip stays in the background as the selection's owner until the display goes away. The
    // command returns when it has forked, which can be before the child owns the selection: the
    // app is asked only once another client reads the text from it.
    const std::string command = "printf '%s' '" + text + "' | xclip -selection clipboard -t UTF8_STRING -i";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(testing_support::waitFor([&] { return clipboardSeenByXclip() == text; }))
        << "xclip never took the clipboard";
  }
  // Without xclip the fresh display's clipboard is empty.
  EXPECT_EQ(expectValue("return await shell.clipboard.readText();"), haveXclip ? json(text) : json(nullptr));

  // Tabs, line breaks and quotes are what a copied table contains. Dumping the text as JSON turns
  // it into a correctly escaped JavaScript string literal for the script.
  const std::string copied = "id\tname\n1\tÄrger, \"quoted\"\n";
  EXPECT_EQ(expectValue("await shell.clipboard.writeText(" + json(copied).dump() + "); return await shell.clipboard.readText();"),
            json(copied));
  // Another program on the desktop reads what the app put there.
  if (haveXclip) {
    EXPECT_EQ(clipboardSeenByXclip(), copied);
  }
}

// Shifts in one byte after the other, the highest first: 00 00 00 25 gives 0x25, which is 37. The
// cast keeps bytes above 127 from being sign-extended, and at() throws when the text is too short.
static std::uint32_t bigEndianAt(const std::string& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes.at(offset + i));
  return value;
}

TEST_F(CorvaneShell, AnImageIsPutOnTheClipboardAndOnlyAPngIsTaken) {
  // The page draws a 37 × 23 PNG itself, as it does a chart.
  const json written = expectValue(R"JS(
    const canvas = document.createElement('canvas');
    canvas.width = 37;
    canvas.height = 23;
    const context = canvas.getContext('2d');
    context.fillStyle = '#c03020';
    context.fillRect(0, 0, 37, 23);
    const png = canvas.toDataURL('image/png').replace(/^data:image\/png;base64,/, '');
    const outcome = async (base64) => {
      try {
        await shell.clipboard.writeImage(base64);
        return 'taken';
      } catch (error) {
        return String(error.message ?? error);
      }
    };
    return { png: await outcome(png), text: await outcome(btoa('not an image')), garbage: await outcome('***') };)JS");
  EXPECT_EQ(written.value("png", ""), "taken");
  EXPECT_THAT(written.value("text", ""), HasSubstr("the image is not a PNG the desktop can read"));
  EXPECT_EQ(written.value("garbage", ""), "the image is not valid base64");
  if (std::system("command -v xclip >/dev/null") != 0) return;
  // Another program on the desktop reads the image the app put there (the refused ones left it).
  const std::string png = clipboardSeenByXclip("image/png");
  // A PNG starts with 8 signature bytes, then 4 for the chunk length and 4 for the chunk type, so
  // the width stands at offset 16 and the height at 20. Both can be read once 24 bytes are there.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
  EXPECT_EQ(bigEndianAt(png, 16), 37u);
  EXPECT_EQ(bigEndianAt(png, 20), 23u);
}

TEST_F(CorvaneShell, WindowIsAtLeastItsMinimumSize) {
  // The defaults of 0 below make a missing dimension fail.
  const json size = expectValue("return await shell.window.innerSize();");
  EXPECT_GE(size.value("width", 0), 800) << size.dump();
  EXPECT_GE(size.value("height", 0), 600) << size.dump();
}

TEST_F(CorvaneShell, EmittedEventsReachListeners) {
  const json payload = {{"query", "select 1"}, {"rows", {1, 2, 3}}, {"note", "é ✓"}, {"nothing", nullptr}};
  // The listener is registered before the event is emitted, since a Promise runs its function at
  // once; the other way round the event could be missed. It also removes itself from within its
  // own callback.
  const json received = expectValue(R"JS(
    const got = new Promise((resolve) => {
      const unlisten = shell.events.listen('e2e-ping', (payload, event) => {
        unlisten();
        resolve({ payload, event });
      });
    });
    await shell.events.emit('e2e-ping', args.payload);
    return await got;)JS",
                                    {{"payload", payload}});
  EXPECT_EQ(received, json({{"payload", payload}, {"event", "e2e-ping"}}));
}

TEST_F(CorvaneShell, OpenerRefusesAddressesOutsideThePattern) {
  // The last address is the app's own page, which the opener must refuse like the others.
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "corvane://app/index.html"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(expectRefusal("return await shell.opener.open(args.url);", {{"url", url}}),
              "address not allowed on the configured scope: " + url);
  }
}

// What the screen shows of the window: the page drawn at the window's size,
// however the web view paints (with or without compositing).
TEST_F(CorvaneShell, TheScreenShowsThePageInTheWindow) {
  // The window is found by its title, the one IdentifiesItself checks.
  const WindowImage image = captureWindow("Corvane");
  EXPECT_GE(image.width, 800);
  EXPECT_GE(image.height, 600);
  // A blank or black window has a colour or two; text and controls bring many.
  EXPECT_GT(image.colourCount(), 16u);
  // with_desktop.sh points TMPDIR into its throw-away folder.
  const char* tmp = std::getenv("TMPDIR");
  const fs::path file = fs::path(tmp != nullptr ? tmp : ::testing::TempDir()) / "corvane-window.png";
  savePng(image, file);
  EXPECT_EQ(readFile(file).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

// The page reaches nothing outside the app's own scheme by itself: no
// navigation, no network of its own, no second window, no inline script.
TEST_F(CorvaneShell, PageStaysWithinItsOwnScheme) {
  // The server has to be listening for the result to mean anything: to the page a blocked fetch
  // and a refused connection look alike. Its empty request list at the end is the proof that
  // nothing got out.
  std::optional<EventServer> server;
  try {
    server.emplace();
  } catch (const std::exception& error) {
    GTEST_FAIL() << error.what();
  }
  // The navigation is tried last because, if it worked, it would replace the document running this
  // script. The half second gives it time to take effect before the address is read.
  const json seen = expectValue(R"JS(
    const seen = {};
    try {
      await fetch('http://localhost:3000/event', { method: 'POST', body: '{}' });
      seen.fetch = 'sent';
    } catch (error) {
      seen.fetch = 'blocked';
    }
    seen.popup = window.open('http://localhost:3000/event') === null ? 'none' : 'opened';
    const script = document.createElement('script');
    script.textContent = 'globalThis.inlineScriptRan = true;';
    document.body.append(script);
    seen.inline = globalThis.inlineScriptRan === true ? 'ran' : 'blocked';
    location.href = 'http://localhost:3000/event';
    await new Promise((resolve) => setTimeout(resolve, 500));
    seen.url = location.href;
    return seen;)JS");
  EXPECT_EQ(seen, json({{"fetch", "blocked"}, {"popup", "none"}, {"inline", "blocked"},
                        {"url", "corvane://app/index.html"}}));
  // Asks through WebDriver as well, so the answer does not rest on the page's own word.
  EXPECT_THAT(session_->url(), StartsWith("corvane://app/"));
  EXPECT_TRUE(server->takeRequests().empty());
}

// Runs overlap without mixing their lines: an execution can go on while a generation streams.
TEST_F(CorvaneShell, SeveralHelperRunsAtOnceKeepTheirOwnLines) {
  // The delay between chunks stretches each stream so that the three runs overlap.
  ChildProcess server(STREAM_SERVER_PATH, {"--chunk-delay-ms", "20"}, minimalEnvironment());
  const auto port = server.readLine(10s);
  ASSERT_TRUE(port) << "the stream server did not start";
  // Two runs ask for the same scenario and one for another, and each collects lines in an array of
  // its own. A line delivered to the wrong run would change the contents or the count of one of
  // them.
  const json runs = expectValue(R"JS(
    const run = async (scenario) => {
      const lines = [];
      const handle = await shell.helper.spawn('binaries/sidecar', {
        env: { CMD_TO_RUN: 'oai', ENDPOINT: args.base + scenario, API_KEY: 'sk-test', REQUEST_BODY: '{}' },
        onLine: ({ stream, line }) => lines.push(stream + ':' + line),
      });
      const end = await handle.done;
      return { lines, code: end.code };
    };
    const started = performance.now();
    const [a, b, c] = await Promise.all([run('/nofinal'), run('/nofinal'), run('/crlf')]);
    return { a, b, c, ms: performance.now() - started };)JS",
                                {{"base", "http://127.0.0.1:" + *port}});
  const json plain = {{"lines", {"stdout:one", "stdout:two", "stdout:last"}}, {"code", 0}};
  EXPECT_EQ(runs["a"], plain);
  EXPECT_EQ(runs["b"], plain);
  EXPECT_EQ(runs["c"]["lines"].size(), 6u) << runs["c"];
  EXPECT_EQ(runs["c"]["code"], 0);
}

// Values written by one run of the app are there in the next.
TEST(CorvaneRestart, StoreAndSecretsOutliveTheApp) {
  WebDriver driver;
  {
    // The session lives in this inner block, so the first app has ended before the second one
    // opens. The driver outlives both.
    const auto first = openApp(driver, CORVANE_PATH);
    expectValueIn(*first, R"JS(
      await shell.store.set('e2e.restart', 'kept ✓');
      await shell.secrets.set('e2e-restart', 'secret ✓');)JS",
                  json::object());
  }
  const auto second = openApp(driver, CORVANE_PATH);
  // Removes both values after reading them, so a later run cannot pass on leftovers.
  const json read = expectValueIn(*second, R"JS(
    const result = { store: await shell.store.get('e2e.restart'), secret: await shell.secrets.get('e2e-restart') };
    await shell.store.remove('e2e.restart');
    await shell.secrets.remove('e2e-restart');
    return result;)JS",
                                  json::object());
  EXPECT_EQ(read, json({{"store", "kept ✓"}, {"secret", "secret ✓"}}));
}

// The sample database's server lives no longer than the app: quitting stops it.
TEST(CorvaneSample, QuittingTheAppStopsTheSampleServer) {
  const fs::path data = requiredEnv("XDG_DATA_HOME");
  const fs::path runtime = requiredEnv("XDG_RUNTIME_DIR");
  if (::geteuid() == 0) {
    // As root the server runs as the postgres user, who must reach the session's folders.
    for (const fs::path& folder : {data.parent_path(), data, runtime}) {
      // Adds just the right to pass through the folders; listing their contents is not opened up.
      fs::permissions(folder, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    }
  }
  WebDriver driver;
  int postmaster = -1;
  {
    auto session = openApp(driver, CORVANE_PATH);
    // Starts the database twice. The first start creates it and returns a password, the second
    // finds it there and returns null. Only whether there was a password goes back to the test,
    // not the password itself.
    const json started = expectValueIn(*session, R"JS(
      const first = await shell.sampleDatabase.start();
      const again = await shell.sampleDatabase.start();
      return { socketFolder: first.socketFolder, made: first.password !== null, againPassword: again.password };)JS",
                                       json::object());
    EXPECT_EQ(started["socketFolder"], (runtime / "dev.corvane.app" / "sample").string());
    EXPECT_EQ(started["made"], true);
    EXPECT_EQ(started["againPassword"], nullptr);
    // PostgreSQL writes its process number on the first line of this file.
    std::ifstream lock(data / "dev.corvane.app" / "sample" / "cluster" / "postmaster.pid");
    lock >> postmaster;
    ASSERT_GT(postmaster, 0);
    // A descriptor that becomes readable when the server's process ends, though it is no child of ours.
    const int server = static_cast<int>(::syscall(SYS_pidfd_open, postmaster, 0));
    ASSERT_GE(server, 0);
    // Ends the session here and not at the end of the block, because the wait below has to follow
    // the quitting of the app.
    session.reset();
    pollfd ended{server, POLLIN, 0};
    // Waits up to 120 seconds for the shutdown. The result is 1 when the process has ended and 0
    // when the time ran out.
    EXPECT_EQ(::poll(&ended, 1, 120'000), 1) << "the sample database's server still runs after the app quit";
    ::close(server);
  }
  // Removed for the next tests of this session.
  const auto cleanup = openApp(driver, CORVANE_PATH);
  expectValueIn(*cleanup, "await shell.sampleDatabase.remove();", json::object());
  EXPECT_FALSE(fs::exists(data / "dev.corvane.app" / "sample"));
}

// Without a Secret Service the credential calls fail with a clear error, and the
// secret is written nowhere else.
TEST(CorvaneWithoutKeyring, SecretCallsFailAndNothingIsStoredInTheClear) {
  // A session bus of its own that activates no services, so no Secret Service answers.
  const fs::path config = fs::path(requiredEnv("HOME")) / "bus-without-services.conf";
  // The temporary stream is destroyed at the end of this statement, so the file is complete and
  // closed before the daemon reads it.
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" << requiredEnv("HOME") << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";
  // --nofork keeps the daemon as the very process started here, and --print-address=1 writes its
  // address to standard output, where readLine picks it up.
  ChildProcess bus("/usr/bin/dbus-daemon", {"--config-file=" + config.string(), "--nofork", "--print-address=1"},
                   minimalEnvironment());
  const auto address = bus.readLine(10s);
  ASSERT_TRUE(address) << "dbus-daemon did not start";
  const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because the pointer from getenv may no longer hold the old value once setenv has
  // replaced it.
  const std::string saved = previous != nullptr ? previous : "";
  // The driver and the app it starts take the environment as it is now.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
  // Constructed between the two setenv calls, so the driver inherits the private bus while the
  // test's own earlier value is put back straight afterwards.
  WebDriver driver;
  if (previous != nullptr) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  const auto session = openApp(driver, CORVANE_PATH);
  // A distinctive text, so that finding it in a file can have no other cause than these calls.
  const std::string secret = "sk-never-in-the-clear-1234";
  // Reading and removing must fail as well: without a Secret Service, a null from get would look
  // like a key that was never stored.
  for (const std::string body : {"await shell.secrets.set('openai', args.secret);", "return await shell.secrets.get('openai');",
                                 "await shell.secrets.remove('openai');"}) {
    SCOPED_TRACE(body);
    const Outcome outcome = callIn(*session, body, {{"secret", secret}});
    EXPECT_FALSE(outcome.ok) << outcome.value;
    EXPECT_THAT(outcome.error, StartsWith("credential store unavailable: "));
  }
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"}) {
    for (const auto& entry : fs::recursive_directory_iterator(requiredEnv(variable), fs::directory_options::skip_permission_denied)) {
      // Passes over folders, special files and files above 64 MiB, since each remaining file is
      // read into memory whole.
      if (!entry.is_regular_file() || entry.file_size() > 64 * 1024 * 1024) continue;
      EXPECT_EQ(readFile(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
}

// An address that the pattern lets through goes to the desktop's default
// handler: here a handler of the test's own, registered for https and mailto.
TEST(CorvaneDesktop, OpensAddressesWithTheDefaultHandler) {
  const fs::path applications = fs::path(requiredEnv("XDG_DATA_HOME")) / "applications";
  const fs::path opened = fs::path(requiredEnv("HOME")) / "opened.txt";
  const fs::path handler = fs::path(requiredEnv("HOME")) / "record-address.sh";
  fs::create_directories(applications);
  // Appends one line per address. The stream is closed at the end of the statement, before the
  // file is made executable and run.
  std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(handler, fs::perms::owner_all);
  std::ofstream(applications / "corvane-e2e-opener.desktop")
      << "[Desktop Entry]\nType=Application\nName=Address recorder\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n";
  // Makes the recorder the default for both schemes. This and the desktop entry are written before
  // the app starts, so they are in place whenever it looks them up.
  std::ofstream(fs::path(requiredEnv("XDG_CONFIG_HOME")) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=corvane-e2e-opener.desktop\n"
         "x-scheme-handler/mailto=corvane-e2e-opener.desktop\n";

  WebDriver driver;
  const auto session = openApp(driver, CORVANE_PATH);
  expectValueIn(*session, R"JS(
    await shell.opener.open('https://help.example/models?x=1');
    await shell.opener.open('mailto:someone@example.org');)JS",
                json::object());
  std::string recorded;
  // The handler is a separate process and may still be running when open() returns, so the file is
  // polled for up to 10 seconds. Counting line ends, not just looking for the file, avoids taking
  // a half-written address for a finished one.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    recorded = readFile(opened);
    if (std::count(recorded.begin(), recorded.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  std::vector<std::string> lines;
  std::istringstream in(recorded);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The two handlers run independently and may write in either order, so the lines are sorted
  // before comparing.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"https://help.example/models?x=1", "mailto:someone@example.org"}));
}
