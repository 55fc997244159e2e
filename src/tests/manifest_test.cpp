// Parsing the application manifest: the real one, and broken ones that must
// fail with a message naming the field.

#include "manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "source_manifest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

struct FilledInCase {
  std::string analyticsEventUrl;
  Strings httpScope;
};

std::ostream& operator<<(std::ostream& out, const FilledInCase& c) {
  return out << '"' << c.analyticsEventUrl << '"';
}

class SourceManifest : public ::testing::TestWithParam<FilledInCase> {};

TEST_P(SourceManifest, ParsesEveryField) {
  const Manifest manifest = parseManifest(sourceManifestText(GetParam().analyticsEventUrl));

  EXPECT_EQ(manifest.identity.productName, "Corvane");
  EXPECT_EQ(manifest.identity.version, "0.4.0");
  EXPECT_EQ(manifest.identity.identifier, "dev.corvane.app");

  const ManifestWindow& window = manifest.window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Corvane");
  EXPECT_EQ(window.width, 1280);
  EXPECT_EQ(window.height, 900);
  EXPECT_EQ(window.minWidth, 800);
  EXPECT_EQ(window.minHeight, 600);
  EXPECT_TRUE(window.resizable);
  EXPECT_TRUE(window.decorations);
  EXPECT_TRUE(window.focus);
  EXPECT_TRUE(window.visible);
  EXPECT_EQ(window.titleBarStyle, "overlay");
  EXPECT_TRUE(window.hiddenTitle);

  EXPECT_EQ(manifest.csp, "default-src 'self'; connect-src 'self'");

  const ManifestPermissions& permissions = manifest.permissions;
  EXPECT_THAT(permissions.allowed.at("fs"),
              ElementsAre("appendTextFile", "exists", "mkdir", "readFile", "readTextFile", "writeTextFile"));
  EXPECT_THAT(permissions.allowed.at("notification"), IsEmpty());
  EXPECT_THAT(permissions.allowed.at("bridge"), ElementsAre("ready"));
  EXPECT_THAT(permissions.fsScope, ElementsAre("$APPCONFIG", "$APPCONFIG/*"));
  EXPECT_THAT(permissions.shellPrograms, ElementsAre("binaries/sidecar"));
  EXPECT_THAT(permissions.shellEnv, ElementsAre("CMD_TO_RUN", "DB_URL", "DB_QUERY", "DB_READ_ONLY", "RESULT_FORM",
                                                "ROW_LIMIT", "BYTE_LIMIT", "CONNECT_TIMEOUT", "ENDPOINT", "REQUEST_BODY",
                                                "API_KEY", "INPUT_ON_STDIN", "API_BASE_URL",
                                                "IDLE_TIMEOUT_SECONDS"));
  EXPECT_EQ(permissions.openerPattern, R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  EXPECT_EQ(permissions.httpScope, GetParam().httpScope);

  EXPECT_EQ(manifest.bundle.icon, "icons/icon.icns");
  EXPECT_THAT(manifest.bundle.externalBin, ElementsAre("binaries/sidecar"));
  EXPECT_EQ(manifest.bundle.minimumSystemVersion, "10.13");
}

INSTANTIATE_TEST_SUITE_P(AnalyticsAddress, SourceManifest,
                         ::testing::Values(FilledInCase{"", {"http://localhost:3000/event"}},
                                           FilledInCase{
                                               "http://127.0.0.1:8123/event",
                                               {"http://127.0.0.1:8123/event", "http://localhost:3000/event"}}));

TEST(Manifest, EmptyScopeEntriesAreDropped) {
  Json document = Json::parse(sourceManifestText(""));
  document["permissions"]["fs"]["scope"] = {"", "$APPCONFIG", ""};
  document["permissions"]["shell"]["programs"] = {"", "binaries/sidecar"};
  document["permissions"]["http"]["scope"] = {"", "", ""};
  const Manifest manifest = parseManifest(document.dump());
  EXPECT_THAT(manifest.permissions.fsScope, ElementsAre("$APPCONFIG"));
  EXPECT_THAT(manifest.permissions.shellPrograms, ElementsAre("binaries/sidecar"));
  EXPECT_THAT(manifest.permissions.httpScope, IsEmpty());
}

TEST(Manifest, ScopesAreOptional) {
  Json document = Json::parse(sourceManifestText(""));
  for (const char* pointer : {"/permissions/fs/scope", "/permissions/shell/programs", "/permissions/shell/env",
                              "/permissions/opener/pattern", "/permissions/http/scope"}) {
    const Json::json_pointer field(pointer);
    document[field.parent_pointer()].erase(field.back());
  }
  const Manifest manifest = parseManifest(document.dump());
  EXPECT_THAT(manifest.permissions.fsScope, IsEmpty());
  EXPECT_THAT(manifest.permissions.shellPrograms, IsEmpty());
  EXPECT_THAT(manifest.permissions.shellEnv, IsEmpty());
  EXPECT_EQ(manifest.permissions.openerPattern, "");
  EXPECT_THAT(manifest.permissions.httpScope, IsEmpty());
  EXPECT_THAT(manifest.permissions.allowed.at("fs"),
              ElementsAre("appendTextFile", "exists", "mkdir", "readFile", "readTextFile", "writeTextFile"));
}

struct BrokenCase {
  std::string name;
  std::string pointer;           // the field changed in the real manifest
  std::optional<Json> newValue;  // nothing: the field is removed
  std::string expectedMessage;
};

std::ostream& operator<<(std::ostream& out, const BrokenCase& c) {
  return out << c.name;
}

class BrokenManifest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenManifest, FailsNamingTheField) {
  const BrokenCase& broken = GetParam();
  Json document = Json::parse(sourceManifestText(""));
  const Json::json_pointer field(broken.pointer);
  if (broken.newValue) {
    document[field] = *broken.newValue;
  } else {
    document[field.parent_pointer()].erase(field.back());
  }
  try {
    parseManifest(document.dump());
    ADD_FAILURE() << "parsed a manifest with a broken " << broken.pointer;
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr(broken.expectedMessage));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BrokenManifest,
    ::testing::Values(
        BrokenCase{"NoIdentity", "/identity", std::nullopt, "missing field identity"},
        BrokenCase{"IdentityNotObject", "/identity", Json("Corvane"), "identity must be an object"},
        BrokenCase{"NoVersion", "/identity/version", std::nullopt, "missing field identity.version"},
        BrokenCase{"NumericIdentifier", "/identity/identifier", Json(7), "identity.identifier must be a text"},
        BrokenCase{"NoWindowUrl", "/window/url", std::nullopt, "missing field window.url"},
        BrokenCase{"WidthAsText", "/window/width", Json("1280"), "window.width must be a whole number"},
        BrokenCase{"NegativeHeight", "/window/height", Json(-1), "window.height must be a whole number"},
        BrokenCase{"FractionalMinWidth", "/window/minWidth", Json(800.5), "window.minWidth must be a whole number"},
        BrokenCase{"HugeMinHeight", "/window/minHeight", Json(4294967296ULL), "window.minHeight must be a whole"},
        BrokenCase{"ResizableAsText", "/window/resizable", Json("yes"), "window.resizable must be true or false"},
        BrokenCase{"NoHiddenTitle", "/window/hiddenTitle", std::nullopt, "missing field window.hiddenTitle"},
        BrokenCase{"NoSecurity", "/security", std::nullopt, "missing field security"},
        BrokenCase{"NoCsp", "/security/csp", std::nullopt, "missing field security.csp"},
        BrokenCase{"NoPermissions", "/permissions", std::nullopt, "missing field permissions"},
        BrokenCase{"ServiceNotObject", "/permissions/store", Json::array(), "permissions.store must be an object"},
        BrokenCase{"NoAllowList", "/permissions/fs/allow", std::nullopt, "missing field permissions.fs.allow"},
        BrokenCase{"AllowListAsText", "/permissions/fs/allow", Json("exists"),
                   "permissions.fs.allow must be a list of texts"},
        BrokenCase{"NumberInAllowList", "/permissions/app/allow/1", Json(1), "permissions.app.allow[1] must be a text"},
        BrokenCase{"ScopeAsText", "/permissions/http/scope", Json("http://localhost:3000/event"),
                   "permissions.http.scope must be a list of texts"},
        BrokenCase{"NullInFileScope", "/permissions/fs/scope/0", Json(nullptr),
                   "permissions.fs.scope[0] must be a text"},
        BrokenCase{"ProgramsAsObject", "/permissions/shell/programs", Json::object(),
                   "permissions.shell.programs must be a list of texts"},
        BrokenCase{"BadPattern", "/permissions/opener/pattern", Json("^(https://"),
                   "permissions.opener.pattern is not a valid regular expression"},
        BrokenCase{"NoBundleIcon", "/bundle/icon", std::nullopt, "missing field bundle.icon"},
        BrokenCase{"NoExternalBin", "/bundle/externalBin", std::nullopt, "missing field bundle.externalBin"}),
    [](const auto& caseInfo) { return caseInfo.param.name; });

struct UnreadableCase {
  std::string name;
  std::string text;
  std::string expectedMessage;
};

std::ostream& operator<<(std::ostream& out, const UnreadableCase& c) {
  return out << c.name;
}

class UnreadableManifest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableManifest, FailsWithTheReason) {
  try {
    parseManifest(GetParam().text);
    ADD_FAILURE() << "parsed " << GetParam().text;
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr(GetParam().expectedMessage));
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, UnreadableManifest,
                         ::testing::Values(UnreadableCase{"Empty", "", "not valid JSON"},
                                           UnreadableCase{"Truncated", R"({"identity": {)", "not valid JSON"},
                                           UnreadableCase{"Array", "[]", "must be a JSON object"},
                                           UnreadableCase{"Text", R"("manifest")", "must be a JSON object"},
                                           UnreadableCase{"EmptyObject", "{}", "missing field identity"}),
                         [](const auto& caseInfo) { return caseInfo.param.name; });

}  // namespace
