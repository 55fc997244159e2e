// The checks every page call goes through: operations, the file scope on a
// real directory tree with links, the URL scope, helper programs and
// addresses to open.

#include "shell/permissions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "manifest.h"
#include "source_manifest.h"

namespace {

namespace fs = std::filesystem;
using shell::Permissions;

Manifest sourceManifest(std::string_view analyticsEventUrl = "") {
  return parseManifest(sourceManifestText(analyticsEventUrl));
}

// ---- operations ----

struct OperationCase {
  std::string cmd;
  std::optional<std::string> refusal;
};

std::ostream& operator<<(std::ostream& out, const OperationCase& c) {
  return out << '"' << c.cmd << '"';
}

class OperationCheck : public ::testing::TestWithParam<OperationCase> {};

TEST_P(OperationCheck, FollowsTheManifest) {
  const Permissions permissions(sourceManifest(), "/nonexistent/dev.corvane.app");
  EXPECT_EQ(permissions.checkOperation(GetParam().cmd), GetParam().refusal) << GetParam().cmd;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OperationCheck,
    ::testing::Values(OperationCase{"fs.readTextFile", std::nullopt}, OperationCase{"bridge.ready", std::nullopt},
                      OperationCase{"http.fetch", std::nullopt}, OperationCase{"window.startDragging", std::nullopt},
                      OperationCase{"shell.spawn", std::nullopt}, OperationCase{"dialog.ask", std::nullopt},
                      OperationCase{"dialog.open", std::nullopt},
                      OperationCase{"fs.remove", "fs.remove is not permitted"},
                      OperationCase{"fs.readDir", "fs.readDir is not permitted"},
                      OperationCase{"fs.rename", "fs.rename is not permitted"},
                      OperationCase{"clipboard.writeText", std::nullopt}, OperationCase{"clipboard.writeImage", std::nullopt},
                      OperationCase{"export.begin", std::nullopt},
                      OperationCase{"export.finish", std::nullopt},
                      OperationCase{"export.remove", "unknown operation export.remove"},
                      OperationCase{"dialog.save", "dialog.save is not permitted"},
                      OperationCase{"window.toggleMaximize", "window.toggleMaximize is not permitted"},
                      OperationCase{"window.setAlwaysOnTop", "window.setAlwaysOnTop is not permitted"},
                      OperationCase{"app.show", "app.show is not permitted"},
                      OperationCase{"notification.notify", "notification.notify is not permitted"},
                      OperationCase{"fs.delete", "unknown operation fs.delete"},
                      OperationCase{"fs.readtextfile", "unknown operation fs.readtextfile"},
                      OperationCase{"FS.readTextFile", "unknown operation FS.readTextFile"},
                      OperationCase{"fs.readTextFile.x", "unknown operation fs.readTextFile.x"},
                      OperationCase{"fs", "unknown operation fs"}, OperationCase{"fs.", "unknown operation fs."},
                      OperationCase{".readTextFile", "unknown operation .readTextFile"},
                      OperationCase{"", "unknown operation "},
                      OperationCase{"nosuch.thing", "unknown operation nosuch.thing"}));

TEST(OperationTable, AllowsExactlyWhatTheManifestLists) {
  const Manifest manifest = sourceManifest();
  const Permissions permissions(manifest, "/nonexistent/dev.corvane.app");
  for (const auto& cmd : Permissions::knownOperations()) {
    const auto dot = cmd.find('.');
    const auto service = manifest.permissions.allowed.find(cmd.substr(0, dot));
    const bool listed = service != manifest.permissions.allowed.end() && service->second.contains(cmd.substr(dot + 1));
    EXPECT_EQ(permissions.checkOperation(cmd), listed ? std::nullopt : std::optional(cmd + " is not permitted"));
  }
  // A typing error in the manifest would otherwise only show as "unknown operation" at run time.
  for (const auto& [service, operations] : manifest.permissions.allowed) {
    for (const auto& operation : operations) {
      EXPECT_EQ(permissions.checkOperation(service + "." + operation), std::nullopt) << service << "." << operation;
    }
  }
}

// ---- file scope ----

// A throw-away tree:
//   ROOT/dev.corvane.app/               the app config dir
//     config.json, sub/file
//     escape -> ROOT/outside            secret-link -> ROOT/outside/secret
//     dangling -> ROOT/outside/not-yet  up -> ..
//     config-link -> config.json        sub-link -> sub
//   ROOT/outside/secret
//   ROOT/dev.corvane.app-evil/a
//   ROOT/alias -> dev.corvane.app
class FileScope : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-scope-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::path(pattern);
    appConfig_ = root_ / "dev.corvane.app";
    fs::create_directories(appConfig_ / "sub");
    fs::create_directories(root_ / "outside");
    fs::create_directories(root_ / "dev.corvane.app-evil");
    writeFile(appConfig_ / "config.json");
    writeFile(appConfig_ / "sub" / "file");
    writeFile(root_ / "outside" / "secret");
    writeFile(root_ / "dev.corvane.app-evil" / "a");
    fs::create_directory_symlink(root_ / "outside", appConfig_ / "escape");
    fs::create_symlink(root_ / "outside" / "secret", appConfig_ / "secret-link");
    fs::create_symlink(root_ / "outside" / "not-yet", appConfig_ / "dangling");
    fs::create_directory_symlink("..", appConfig_ / "up");
    fs::create_symlink("config.json", appConfig_ / "config-link");
    fs::create_directory_symlink("sub", appConfig_ / "sub-link");
    fs::create_directory_symlink("dev.corvane.app", root_ / "alias");
  }

  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  static void writeFile(const fs::path& path) { std::ofstream(path) << "{}"; }

  // "{root}" in a case stands for the temporary directory.
  std::string expand(std::string text) const {
    static constexpr std::string_view kRoot = "{root}";
    if (auto at = text.find(kRoot); at != std::string::npos) text.replace(at, kRoot.size(), root_.string());
    return text;
  }

  Manifest manifest_ = sourceManifest();
  fs::path root_;
  fs::path appConfig_;
};

struct PathCase {
  std::string path;
  std::optional<std::string> resolvesTo;  // relative to the app config dir; nothing: refused
};

std::ostream& operator<<(std::ostream& out, const PathCase& c) {
  return out << '"' << c.path << '"';
}

class FileScopeCase : public FileScope, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FileScopeCase, ResolvesBeforeMatching) {
  const Permissions permissions(manifest_, appConfig_);
  const std::string path = expand(GetParam().path);
  const auto result = permissions.resolveFilePath(path);
  if (GetParam().resolvesTo) {
    ASSERT_TRUE(result.ok()) << result.error();
    fs::path expected = fs::canonical(appConfig_);
    if (!GetParam().resolvesTo->empty()) expected /= *GetParam().resolvesTo;
    EXPECT_EQ(result.value(), expected);
  } else {
    ASSERT_FALSE(result.ok()) << path << " resolved to " << result.value();
    EXPECT_EQ(result.error(), "path not allowed on the configured scope: " + path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FileScopeCase,
    ::testing::Values(
        // Inside: the directory itself and the names directly in it, however reached.
        PathCase{"config.json", "config.json"}, PathCase{"./config.json", "config.json"},
        PathCase{"new-file.txt", "new-file.txt"}, PathCase{"sub", "sub"}, PathCase{".", ""},
        PathCase{"sub/../config.json", "config.json"}, PathCase{"missing/../config.json", "config.json"},
        PathCase{"{root}/dev.corvane.app", ""}, PathCase{"{root}/dev.corvane.app/", ""},
        PathCase{"{root}/dev.corvane.app/config.json", "config.json"},
        PathCase{"{root}/dev.corvane.app//config.json", "config.json"},
        PathCase{"{root}/alias/config.json", "config.json"}, PathCase{"config-link", "config.json"},
        PathCase{"sub-link", "sub"}, PathCase{"up/dev.corvane.app/config.json", "config.json"},
        // Dot segments that leave it.
        PathCase{"..", std::nullopt}, PathCase{"../x", std::nullopt}, PathCase{"a/../../x", std::nullopt},
        PathCase{"sub/../../outside/secret", std::nullopt},
        PathCase{"{root}/dev.corvane.app/../outside/secret", std::nullopt},
        // "*" never crosses a separator.
        PathCase{"sub/file", std::nullopt}, PathCase{"sub/new", std::nullopt}, PathCase{"sub-link/file", std::nullopt},
        PathCase{"{root}/dev.corvane.app/sub/file", std::nullopt},
        // Links that lead outside, live or not (yet).
        PathCase{"escape", std::nullopt}, PathCase{"escape/secret", std::nullopt},
        PathCase{"secret-link", std::nullopt}, PathCase{"dangling", std::nullopt}, PathCase{"dangling/x", std::nullopt},
        PathCase{"up", std::nullopt}, PathCase{"up/outside/secret", std::nullopt},
        // Absolute paths elsewhere, including a sibling sharing the name as a prefix.
        PathCase{"{root}/outside/secret", std::nullopt}, PathCase{"{root}/dev.corvane.app-evil", std::nullopt},
        PathCase{"{root}/dev.corvane.app-evil/a", std::nullopt}, PathCase{"{root}", std::nullopt},
        PathCase{"/etc/passwd", std::nullopt}, PathCase{"/", std::nullopt},
        // Not paths at all.
        PathCase{"", std::nullopt}, PathCase{std::string("config.json\0.txt", 16), std::nullopt}));

TEST_F(FileScope, AppConfigDirGivenThroughALink) {
  const Permissions permissions(manifest_, root_ / "alias");
  const auto inside = permissions.resolveFilePath("config.json");
  ASSERT_TRUE(inside.ok()) << inside.error();
  EXPECT_EQ(inside.value(), fs::canonical(appConfig_) / "config.json");
  EXPECT_TRUE(permissions.resolveFilePath((appConfig_ / "config.json").string()).ok());
  EXPECT_FALSE(permissions.resolveFilePath("../outside/secret").ok());
}

TEST_F(FileScope, AppConfigDirNotCreatedYet) {
  const fs::path later = root_ / "alias" / "later";
  const Permissions permissions(manifest_, later);
  const auto file = permissions.resolveFilePath("config.json");
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file.value(), fs::canonical(appConfig_) / "later" / "config.json");
  EXPECT_TRUE(permissions.resolveFilePath(later.string()).ok());
  EXPECT_FALSE(permissions.resolveFilePath("a/b").ok());
  EXPECT_FALSE(permissions.resolveFilePath("../config.json").ok());

  // Created after start-up, the same names stay allowed.
  fs::create_directory(later);
  EXPECT_TRUE(permissions.resolveFilePath("config.json").ok());
  EXPECT_TRUE(permissions.resolveFilePath(".").ok());
}

TEST_F(FileScope, AppConfigDirNameIsNoPattern) {
  fs::create_directories(root_ / "conf*ig");
  fs::create_directories(root_ / "confXig");
  const Permissions permissions(manifest_, root_ / "conf*ig");
  EXPECT_TRUE(permissions.resolveFilePath("config.json").ok());
  EXPECT_FALSE(permissions.resolveFilePath((root_ / "confXig" / "config.json").string()).ok());
  EXPECT_FALSE(permissions.resolveFilePath((root_ / "confXig").string()).ok());
}

TEST_F(FileScope, EmptyScopeAllowsNothing) {
  manifest_.permissions.fsScope.clear();
  const Permissions permissions(manifest_, appConfig_);
  EXPECT_FALSE(permissions.resolveFilePath("config.json").ok());
  EXPECT_FALSE(permissions.resolveFilePath(".").ok());
}

// ---- URL scope ----

struct UrlCase {
  std::string url;
  std::optional<std::string> sent;  // nothing: refused
};

std::ostream& operator<<(std::ostream& out, const UrlCase& c) {
  return out << '"' << c.url << '"';
}

void expectUrlCase(const Permissions& permissions, const UrlCase& c) {
  const auto result = permissions.checkUrl(c.url);
  if (c.sent) {
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), *c.sent);
  } else {
    ASSERT_FALSE(result.ok()) << c.url << " allowed as " << result.value();
    EXPECT_EQ(result.error(), "url not allowed on the configured scope: " + c.url);
  }
}

class SourceUrlScope : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SourceUrlScope, MatchesTheParsedUrl) {
  const Permissions permissions(sourceManifest(), "/nonexistent/dev.corvane.app");
  expectUrlCase(permissions, GetParam());
}

const std::string kLocalEvent = "http://localhost:3000/event";

INSTANTIATE_TEST_SUITE_P(
    Urls, SourceUrlScope,
    ::testing::Values(
        UrlCase{"http://localhost:3000/event", kLocalEvent}, UrlCase{"http://LOCALHOST:3000/event", kLocalEvent},
        UrlCase{"http://LocalHost:3000/event", kLocalEvent}, UrlCase{"HTTP://localhost:3000/event", kLocalEvent},
        // User info in any form.
        UrlCase{"http://localhost:3000@evil/event", std::nullopt},
        UrlCase{"http://evil@localhost:3000/event", std::nullopt},
        UrlCase{"http://user:pass@localhost:3000/event", std::nullopt},
        UrlCase{"http://:@localhost:3000/event", std::nullopt},
        // Another server, port or scheme.
        UrlCase{"http://localhost:3001/event", std::nullopt}, UrlCase{"http://localhost/event", std::nullopt},
        UrlCase{"http://localhost:80/event", std::nullopt}, UrlCase{"https://localhost:3000/event", std::nullopt},
        UrlCase{"ftp://localhost:3000/event", std::nullopt}, UrlCase{"http://127.0.0.1:3000/event", std::nullopt},
        UrlCase{"http://[::1]:3000/event", std::nullopt}, UrlCase{"http://localhost.:3000/event", std::nullopt},
        UrlCase{"http://localhost.evil:3000/event", std::nullopt}, UrlCase{"localhost:3000/event", std::nullopt},
        UrlCase{"//localhost:3000/event", std::nullopt},
        // Another path, query or fragment.
        UrlCase{"http://localhost:3000/event/", std::nullopt}, UrlCase{"http://localhost:3000/Event", std::nullopt},
        UrlCase{"http://localhost:3000/", std::nullopt}, UrlCase{"http://localhost:3000", std::nullopt},
        UrlCase{"http://localhost:3000/event?x", std::nullopt}, UrlCase{"http://localhost:3000/event?", std::nullopt},
        UrlCase{"http://localhost:3000/event#frag", std::nullopt},
        UrlCase{"http://localhost:3000/event#", std::nullopt},
        // Dot segments, plain or encoded, even where they would resolve to the right path.
        UrlCase{"http://localhost:3000/x/../event", std::nullopt},
        UrlCase{"http://localhost:3000/%2e%2e/event", std::nullopt},
        UrlCase{"http://localhost:3000/x/%2E%2E/event", std::nullopt},
        UrlCase{"http://localhost:3000/x/.%2e/event", std::nullopt},
        UrlCase{"http://localhost:3000/./event", std::nullopt}, UrlCase{"http://localhost:3000/event/.", std::nullopt},
        UrlCase{"http://localhost:3000/event/%2e", std::nullopt},
        // Backslashes, spaces and control characters.
        UrlCase{"http://localhost:3000\\event", std::nullopt}, UrlCase{"http:\\\\localhost:3000/event", std::nullopt},
        UrlCase{"http://localhost:3000/event\\", std::nullopt}, UrlCase{" http://localhost:3000/event", std::nullopt},
        UrlCase{"http://localhost:3000/event ", std::nullopt}, UrlCase{"http://localhost:3000/event\n", std::nullopt},
        UrlCase{"http://localhost:3000/ev\tent", std::nullopt},
        UrlCase{"http://localhost:3000/event\x7f", std::nullopt},
        UrlCase{"http://localhost:3000/\xc3\xa9vent", std::nullopt}, UrlCase{"", std::nullopt},
        UrlCase{"not a url", std::nullopt}));

class ConfiguredUrlScope : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ConfiguredUrlScope, MatchesEveryPart) {
  Manifest manifest = sourceManifest("http://127.0.0.1:8123/event");
  manifest.permissions.httpScope.push_back("https://127.0.0.1/v1/event");
  manifest.permissions.httpScope.push_back("http://[::1]:8080/collect?source=app");
  const Permissions permissions(manifest, "/nonexistent/dev.corvane.app");
  expectUrlCase(permissions, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Urls, ConfiguredUrlScope,
                         ::testing::Values(UrlCase{"http://127.0.0.1:8123/event", "http://127.0.0.1:8123/event"},
                                           UrlCase{"http://localhost:3000/event", kLocalEvent},
                                           // An explicit default port is the implicit one.
                                           UrlCase{"https://127.0.0.1/v1/event", "https://127.0.0.1/v1/event"},
                                           UrlCase{"https://127.0.0.1:443/v1/event", "https://127.0.0.1/v1/event"},
                                           UrlCase{"http://127.0.0.1:443/v1/event", std::nullopt},
                                           UrlCase{"http://127.0.0.1/v1/event", std::nullopt},
                                           UrlCase{"https://127.0.0.1:8443/v1/event", std::nullopt},
                                           // IPv6 literal with the exact query of the entry.
                                           UrlCase{"http://[::1]:8080/collect?source=app",
                                                   "http://[::1]:8080/collect?source=app"},
                                           UrlCase{"http://[::1]:8080/collect", std::nullopt},
                                           UrlCase{"http://[::1]:8080/collect?source=other", std::nullopt},
                                           UrlCase{"http://[::1]:8080/collect?source=app&x=1", std::nullopt},
                                           UrlCase{"http://[::1]:8080/collect?source=app#top", std::nullopt},
                                           UrlCase{"http://[::2]:8080/collect?source=app", std::nullopt},
                                           UrlCase{"http://localhost:8080/collect?source=app", std::nullopt}));

TEST(UrlScope, EmptyScopeAllowsNothing) {
  Manifest manifest = sourceManifest();
  manifest.permissions.httpScope.clear();
  const Permissions permissions(manifest, "/nonexistent/dev.corvane.app");
  EXPECT_FALSE(permissions.checkUrl(kLocalEvent).ok());
}

TEST(UrlScope, EntriesThatAreNoPlainHttpUrlAreRejectedAtStart) {
  for (const std::string entry : {"@ANALYTICS_EVENT_URL@", "localhost:3000/event", "ftp://localhost/event",
                                  "http://user@localhost/event", "http://localhost/a/../event", "http://local host/"}) {
    Manifest manifest = sourceManifest();
    manifest.permissions.httpScope = {entry};
    EXPECT_THROW(Permissions(manifest, "/nonexistent/dev.corvane.app"), std::runtime_error) << entry;
  }
}

// ---- helper programs ----

TEST(ProgramScope, OnlyTheDeclaredHelper) {
  const Permissions permissions(sourceManifest(), "/nonexistent/dev.corvane.app");
  EXPECT_EQ(permissions.checkProgram("binaries/sidecar"), std::nullopt);
  for (const std::string name : {"sidecar", "binaries/sidecar2", "binaries/sidecar ", "BINARIES/SIDECAR",
                                 "binaries/../binaries/sidecar", "./binaries/sidecar", "/bin/sh", ""}) {
    EXPECT_EQ(permissions.checkProgram(name), "program not allowed on the configured scope: " + name);
  }
}

// The page names the variables a helper starts with; anything that changes how
// the program is loaded or where it writes (LD_PRELOAD, LD_DEBUG_OUTPUT,
// MEMUSAGE_OUTPUT) stays out, and so does whatever the user's libpq reads.
TEST(ProgramScope, OnlyTheWorkersOwnVariables) {
  const Permissions permissions(sourceManifest(), "/nonexistent/dev.corvane.app");
  for (const std::string name : {"CMD_TO_RUN", "DB_URL", "DB_QUERY", "DB_READ_ONLY", "RESULT_FORM", "ROW_LIMIT",
                                 "BYTE_LIMIT", "ENDPOINT", "REQUEST_BODY", "API_KEY", "INPUT_ON_STDIN",
                                 "API_BASE_URL", "IDLE_TIMEOUT_SECONDS"}) {
    EXPECT_EQ(permissions.checkVariable(name), std::nullopt) << name;
  }
  for (const std::string name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_DEBUG_OUTPUT", "MEMUSAGE_OUTPUT", "PGHOST",
                                 "PGPASSFILE", "HOME", "PATH", "cmd_to_run", "CMD_TO_RUN ", ""}) {
    EXPECT_EQ(permissions.checkVariable(name), "environment variable not allowed on the configured scope: " + name);
  }
}

// ---- addresses to open ----

struct AddressCase {
  std::string address;
  bool allowed;
};

std::ostream& operator<<(std::ostream& out, const AddressCase& c) {
  return out << '"' << c.address.substr(0, 80) << '"';
}

class OpenAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(OpenAddress, MatchesThePattern) {
  const Permissions permissions(sourceManifest(), "/nonexistent/dev.corvane.app");
  const auto& c = GetParam();
  EXPECT_EQ(permissions.checkOpenAddress(c.address),
            c.allowed ? std::nullopt : std::optional("address not allowed on the configured scope: " + c.address));
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, OpenAddress,
    ::testing::Values(AddressCase{"https://docs.corvane.dev/help", true},
                      AddressCase{"http://localhost:3000/help", true}, AddressCase{"mailto:help@corvane.dev", true},
                      AddressCase{"tel:5551234", true}, AddressCase{"file:///etc/passwd", false},
                      AddressCase{"javascript:alert(1)", false}, AddressCase{"https://", false},
                      AddressCase{"https:///x", false}, AddressCase{" https://docs.corvane.dev", false},
                      AddressCase{"ftp://docs.corvane.dev", false}, AddressCase{"data:text/html,x", false},
                      AddressCase{"mailto:", false}, AddressCase{"", false},
                      AddressCase{"https://docs.corvane.dev\nfile:///etc/passwd", false},
                      AddressCase{"https://docs.corvane.dev/" + std::string(2000, 'a'), true},
                      AddressCase{"https://docs.corvane.dev/" + std::string(1 << 20, 'a'), false}));

TEST(OpenAddressScope, NoPatternAllowsNothing) {
  Manifest manifest = sourceManifest();
  manifest.permissions.openerPattern.clear();
  const Permissions permissions(manifest, "/nonexistent/dev.corvane.app");
  EXPECT_EQ(permissions.checkOpenAddress("https://docs.corvane.dev"),
            "address not allowed on the configured scope: https://docs.corvane.dev");
}

}  // namespace
