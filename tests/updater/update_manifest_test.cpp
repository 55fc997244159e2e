#include "updater/update_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "updater/base64.h"
#include "updater/update_prompt.h"

namespace updater {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kTarget = "linux-x86_64";
const std::string kSignatureFile =
    "untrusted comment: signature from minisign secret key\n"
    "RUQcnqXmKuzusn7kN4V+LnBHhE7UUBBgAjxz4gZ5/Gczh2eTfx3qj1M52zzH/Xlzo567yE7UbkyUU6+EeRy1QgIdHgQxu2Q8IwU=\n"
    "trusted comment: trusted hi\n"
    "fuBadHN1jxsbELIYt1eh3T/s2QN6EYrRbZWWYCnaBa8Md0Cz46NDf5/dtfWzrFa3v7OExC7gGkTAjpC2AWZQBQ==\n";

json platformsForm() {
  return {{"version", "0.5.0"},
          {"notes", "Faster queries."},
          {"pub_date", "2026-11-02T10:00:00Z"},
          {"platforms",
           {{"darwin-aarch64", {{"url", "https://example.test/mac.tar.gz"}, {"signature", "other"}}},
            {kTarget, {{"url", "https://example.test/linux.tar.gz"}, {"signature", encodeBase64(kSignatureFile)}}}}}};
}

json flatForm() {
  return {{"version", "0.5.0-rc.1"},
          {"notes", "Try it."},
          {"pub_date", "2026-11-02"},
          {"url", "https://example.test/all.tar.gz"},
          {"signature", kSignatureFile}};
}

TEST(UpdateManifest, ReadsTheTargetsEntryUnderPlatforms) {
  const UpdateRelease release = parseUpdateManifest(platformsForm().dump(), kTarget);
  EXPECT_EQ(release.version, "0.5.0");
  EXPECT_EQ(release.semver.minor, 5u);
  EXPECT_EQ(release.notes, "Faster queries.");
  EXPECT_EQ(release.pubDate, "2026-11-02T10:00:00Z");
  EXPECT_EQ(release.url, "https://example.test/linux.tar.gz");
  EXPECT_EQ(release.signatureFile, kSignatureFile);
}

TEST(UpdateManifest, ReadsUrlAndSignatureGivenDirectly) {
  const UpdateRelease release = parseUpdateManifest(flatForm().dump(), kTarget);
  EXPECT_EQ(release.version, "0.5.0-rc.1");
  EXPECT_EQ(release.semver.preRelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(release.url, "https://example.test/all.tar.gz");
  EXPECT_EQ(release.signatureFile, kSignatureFile);
}

TEST(UpdateManifest, NotesAndDateMayBeLeftOut) {
  json manifest = flatForm();
  manifest.erase("notes");
  manifest.erase("pub_date");
  const UpdateRelease release = parseUpdateManifest(manifest.dump(), kTarget);
  EXPECT_EQ(release.notes, "");
  EXPECT_EQ(release.pubDate, "");
}

TEST(UpdateManifest, TakesTheSignatureAsTextOrAsBase64) {
  struct Case {
    std::string name;
    std::string field;
  } cases[] = {
      {"the file's text", kSignatureFile},
      {"base64 of the file", encodeBase64(kSignatureFile)},
      {"base64 broken over lines", encodeBase64(kSignatureFile).insert(40, "\n").insert(20, "\r\n")},
      {"the text after blank space", "\n  " + kSignatureFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json manifest = flatForm();
    manifest["signature"] = c.field;
    EXPECT_THAT(parseUpdateManifest(manifest.dump(), kTarget).signatureFile, HasSubstr(kSignatureFile));
  }
}

std::string with(json manifest, const json::json_pointer& field, const json& value) {
  manifest[field] = value;
  return manifest.dump();
}

std::string without(json manifest, const json::json_pointer& field) {
  manifest.at(field.parent_pointer()).erase(field.back());
  return manifest.dump();
}

TEST(UpdateManifest, RefusesMissingOrWrongFields) {
  const json::json_pointer entry("/platforms/linux-x86_64");
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"not JSON", "{\"version\": ", "not JSON"},
      {"an array", "[]", "not a JSON object"},
      {"no version", without(flatForm(), "/version"_json_pointer), "the manifest has no \"version\""},
      {"version a number", with(flatForm(), "/version"_json_pointer, 5), "\"version\" is not a string"},
      {"version not semantic", with(flatForm(), "/version"_json_pointer, "5.0"), "not a semantic version: 5.0"},
      {"notes a list", with(flatForm(), "/notes"_json_pointer, json::array()), "\"notes\" is not a string"},
      {"pub_date a number", with(flatForm(), "/pub_date"_json_pointer, 1), "\"pub_date\" is not a string"},
      {"url missing", without(flatForm(), "/url"_json_pointer), "the manifest has no \"url\""},
      {"url empty", with(flatForm(), "/url"_json_pointer, ""), "\"url\" is empty"},
      {"url not a string", with(flatForm(), "/url"_json_pointer, true), "\"url\" is not a string"},
      {"signature missing", without(flatForm(), "/signature"_json_pointer), "has no \"signature\""},
      {"signature neither text nor base64", with(flatForm(), "/signature"_json_pointer, "%%%"),
       "neither a minisign signature nor base64"},
      {"signature base64 of something else", with(flatForm(), "/signature"_json_pointer, encodeBase64("hello")),
       "neither a minisign signature nor base64"},
      {"platforms not an object", with(platformsForm(), "/platforms"_json_pointer, "x"),
       "\"platforms\" is not an object"},
      {"platforms without this target", without(platformsForm(), entry), "no build for linux-x86_64"},
      {"this target's entry not an object", with(platformsForm(), entry, 3),
       "the entry for linux-x86_64 is not an object"},
      {"this target's entry without a url", without(platformsForm(), entry / "url"),
       "the entry for linux-x86_64 has no \"url\""},
      {"this target's signature not a string", with(platformsForm(), entry / "signature", json::object()),
       "the entry for linux-x86_64 \"signature\" is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parseUpdateManifest(c.text, kTarget);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const UpdateManifestError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
  }
}

TEST(UpdatePrompt, OffersOnlyANewerVersion) {
  const SemVer current = *parseSemVer("0.4.0");
  struct Case {
    const char* version;
    bool newer;
  } cases[] = {{"0.5.0", true},       {"0.4.1", true},      {"0.4.0", false},      {"0.3.9", false},
               {"0.4.0-rc.1", false}, {"0.4.1-rc.1", true}, {"0.4.0+other", false}};
  for (const auto& c : cases) {
    UpdateRelease release;
    release.semver = *parseSemVer(c.version);
    EXPECT_EQ(isNewer(release, current), c.newer) << c.version;
  }
}

TEST(UpdatePrompt, NamesBothVersionsAndShowsTheNotes) {
  UpdateRelease release;
  release.version = "0.5.0";
  release.notes = "Faster queries.\nFewer clicks.";
  const Question question = installQuestion("Corvane", "0.4.0", release);
  EXPECT_EQ(question.title, "A new version of Corvane is available!");
  EXPECT_EQ(question.message,
            "A new version of Corvane is available! Corvane 0.5.0 is now available -- you have 0.4.0. "
            "Would you like to install it now?\n\nRelease Notes:\nFaster queries.\nFewer clicks.");
  const Question restart = restartQuestion();
  EXPECT_EQ(restart.title, "Ready to Restart");
  EXPECT_EQ(restart.message, "The installation was successful, do you want to restart the application now?");
}

}  // namespace
}  // namespace updater
