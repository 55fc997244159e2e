#include "updater/minisign.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture_files.h"
#include "updater/base64.h"

namespace updater {
namespace {

using ::testing::HasSubstr;
using updater_tests::fixture;

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    result.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return result;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The signature file with one line changed by `edit`.
std::string withLine(const std::string& file, std::size_t index, const std::function<void(std::string&)>& edit) {
  auto lines = splitLines(file);
  edit(lines.at(index));
  return joinLines(lines);
}

// The signature file with bytes of its decoded second line changed by `edit`.
std::string withSignatureBytes(const std::string& file, const std::function<void(std::string&)>& edit) {
  return withLine(file, 1, [&edit](std::string& line) {
    std::string bytes = *decodeBase64(line);
    edit(bytes);
    line = encodeBase64(bytes);
  });
}

MinisignPublicKey fixtureKey() {
  return parsePublicKeyFile(fixture("key.pub"));
}

TEST(Minisign, AcceptsLegacyAndPrehashedSignaturesOfTheKey) {
  const std::string payload = fixture("payload.txt");
  struct Case {
    const char* file;
    SignatureAlgorithm algorithm;
    const char* trustedComment;
  } cases[] = {
      {"payload.legacy.minisig", SignatureAlgorithm::kLegacy, "legacy fixture"},
      {"payload.prehashed.minisig", SignatureAlgorithm::kPrehashed, "prehashed fixture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const MinisignSignature signature = parseSignatureFile(fixture(c.file));
    EXPECT_EQ(signature.algorithm, c.algorithm);
    EXPECT_EQ(signature.trustedComment, c.trustedComment);
    EXPECT_EQ(signature.keyId, fixtureKey().keyId);
    EXPECT_NO_THROW(verifySignature(fixtureKey(), signature, payload));
  }
}

TEST(Minisign, ReadsTheKeyFromTheBuildSetting) {
  const std::string setting = encodeBase64(fixture("key.pub"));
  EXPECT_EQ(setting.size(), 152u);  // what a standard .pub file comes to
  const MinisignPublicKey key = parsePublicKeySetting(setting);
  EXPECT_EQ(key.keyId, fixtureKey().keyId);
  EXPECT_EQ(key.key, fixtureKey().key);
  EXPECT_NO_THROW(verifyMinisign(key, fixture("payload.prehashed.minisig"), fixture("payload.txt")));
}

TEST(Minisign, RefusesWhatTheKeyDidNotSign) {
  const std::string payload = fixture("payload.txt");
  const std::string legacy = fixture("payload.legacy.minisig");
  const std::string prehashed = fixture("payload.prehashed.minisig");
  struct Case {
    std::string name;
    std::string signatureFile;
    std::string data;
    std::string reason;
  } cases[] = {
      {"a tampered file (legacy)", legacy, payload + "x", "does not match the file"},
      {"a tampered file (prehashed)", prehashed, "X" + payload.substr(1), "does not match the file"},
      {"an empty file", prehashed, "", "does not match the file"},
      {"another key's signature", fixture("payload.other-key.minisig"), payload, "signed with key"},
      {"a wrong key id",
       withSignatureBytes(prehashed, [](std::string& bytes) { bytes[5] = static_cast<char>(bytes[5] ^ 1); }), payload,
       "signed with key"},
      {"the other algorithm's name", withSignatureBytes(prehashed, [](std::string& bytes) { bytes[0] = 'X'; }), payload,
       "algorithm is unknown"},
      {"legacy signature claimed as prehashed", withSignatureBytes(legacy, [](std::string& bytes) { bytes[1] = 'D'; }),
       payload, "does not match the file"},
      {"a tampered signature",
       withSignatureBytes(prehashed, [](std::string& bytes) { bytes[40] = static_cast<char>(bytes[40] ^ 0x10); }),
       payload, "does not match the file"},
      {"a tampered trusted comment", withLine(prehashed, 2, [](std::string& line) { line += " (edited)"; }), payload,
       "global signature"},
      {"a tampered global signature",
       withLine(prehashed, 3, [](std::string& line) { line[3] = line[3] == 'A' ? 'B' : 'A'; }), payload,
       "global signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      verifyMinisign(fixtureKey(), c.signatureFile, c.data);
      ADD_FAILURE() << "accepted";
    } catch (const SignatureError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
  }
}

TEST(Minisign, RefusesMalformedSignatureFiles) {
  const std::string good = fixture("payload.prehashed.minisig");
  const auto lines = splitLines(good);
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  } cases[] = {
      {"empty", "", "four lines"},
      {"three lines", joinLines({lines[0], lines[1], lines[2]}), "four lines"},
      {"five lines", good + "extra\n", "four lines"},
      {"no untrusted comment", withLine(good, 0, [](std::string& line) { line = "comment: x"; }), "untrusted comment"},
      {"no trusted comment", withLine(good, 2, [](std::string& line) { line = "comment: x"; }), "trusted comment"},
      {"signature not base64", withLine(good, 1, [](std::string& line) { line[10] = '*'; }), "not base64"},
      {"signature too short", withLine(good, 1, [](std::string& line) { line = encodeBase64("EDshort"); }),
       "wrong length"},
      {"signature too long", withSignatureBytes(good, [](std::string& bytes) { bytes += "x"; }), "wrong length"},
      {"global signature not base64", withLine(good, 3, [](std::string& line) { line = "@@@@"; }), "not base64"},
      {"global signature too short", withLine(good, 3, [](std::string& line) { line = encodeBase64("abc"); }),
       "wrong length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parseSignatureFile(c.text);
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const SignatureError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
  }
}

TEST(Minisign, AcceptsCarriageReturnsAndAMissingLastLineFeed) {
  std::string crlf;
  for (const auto& line : splitLines(fixture("payload.legacy.minisig"))) crlf += line + "\r\n";
  EXPECT_NO_THROW(verifyMinisign(fixtureKey(), crlf, fixture("payload.txt")));
  std::string unterminated = fixture("payload.legacy.minisig");
  unterminated.pop_back();
  EXPECT_NO_THROW(verifyMinisign(fixtureKey(), unterminated, fixture("payload.txt")));
}

TEST(Minisign, RefusesMalformedPublicKeys) {
  const auto lines = splitLines(fixture("key.pub"));
  struct Case {
    std::string name;
    std::string setting;
    std::string reason;
  } cases[] = {
      {"empty", "", "not a minisign public key file"},
      {"not base64", "***", "not base64"},
      {"the key line alone", encodeBase64(lines[1]), "not a minisign public key file"},
      {"no untrusted comment", encodeBase64("comment\n" + lines[1] + "\n"), "not a minisign public key file"},
      {"key line not base64", encodeBase64(lines[0] + "\n%%%%\n"), "not base64"},
      {"key too short", encodeBase64(lines[0] + "\n" + encodeBase64("Edshort") + "\n"), "wrong length"},
      {"another algorithm",
       encodeBase64(lines[0] + "\n" + encodeBase64("XX" + decodeBase64(lines[1])->substr(2)) + "\n"),
       "not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parsePublicKeySetting(c.setting);
      ADD_FAILURE() << "accepted";
    } catch (const SignatureError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason));
    }
  }
}

}  // namespace
}  // namespace updater
