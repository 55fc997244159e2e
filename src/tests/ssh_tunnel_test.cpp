#include "shell/ssh_tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace shell {
namespace {

using ::testing::HasSubstr;

std::string configWith(const std::string& connection) {
  return R"({"databases": [{"id": "other", "host": "x", "port": 5432}, )" + connection + "]}";
}

struct TargetCase {
  const char* name;
  std::string config;
  std::string error;  // empty: a target
};

void PrintTo(const TargetCase& row, std::ostream* out) { *out << row.name; }

class TunnelTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TunnelTargetTest, ReadsOnlyASavedConnectionWithSsh) {
  const auto& row = GetParam();
  const auto target = tunnelTargetOf(row.config, "prod");
  if (row.error.empty()) {
    ASSERT_TRUE(target.ok()) << target.error();
    EXPECT_EQ(target.value().connectionId, "prod");
    EXPECT_EQ(target.value().sshHost, "bastion.example");
    EXPECT_EQ(target.value().databaseHost, "db.internal");
  } else {
    ASSERT_FALSE(target.ok());
    EXPECT_THAT(target.error(), HasSubstr(row.error));
  }
}

const std::string kSsh = R"("ssh": {"host": "bastion.example", "port": 2222, "user": "ops", "auth": "key", "keyFile": "/home/u/.ssh/id_ed25519"})";

INSTANTIATE_TEST_SUITE_P(
    Rows, TunnelTargetTest,
    ::testing::Values(
        TargetCase{"keyLogin", configWith(R"({"id": "prod", "host": "db.internal", "port": 5432, )" + kSsh + "}"), ""},
        TargetCase{"agentLogin",
                   configWith(R"({"id": "prod", "host": "db.internal", "port": 5432, "ssh": {"host": "bastion.example", "user": "ops", "auth": "agent"}})"),
                   ""},
        TargetCase{"noSuchId", configWith(R"({"id": "staging", "host": "db.internal", "port": 5432, )" + kSsh + "}"),
                   "no saved connection has the id prod"},
        TargetCase{"noSsh", configWith(R"({"id": "prod", "host": "db.internal", "port": 5432})"),
                   "does not go through SSH"},
        TargetCase{"socketFolder", configWith(R"({"id": "prod", "host": "/run/postgresql", "port": 5432, )" + kSsh + "}"),
                   "host name or address as the bastion sees it"},
        TargetCase{"optionLikeHost",
                   configWith(R"({"id": "prod", "host": "db.internal", "port": 5432, "ssh": {"host": "-oProxyCommand=x", "user": "ops", "auth": "agent"}})"),
                   "not a host name"},
        TargetCase{"spaceInUser",
                   configWith(R"({"id": "prod", "host": "db.internal", "port": 5432, "ssh": {"host": "b", "user": "a b", "auth": "agent"}})"),
                   "not a user name"},
        TargetCase{"keyFileMissing",
                   configWith(R"({"id": "prod", "host": "db.internal", "port": 5432, "ssh": {"host": "b", "user": "ops", "auth": "key"}})"),
                   "key file must be chosen"},
        TargetCase{"unknownAuth",
                   configWith(R"({"id": "prod", "host": "db.internal", "port": 5432, "ssh": {"host": "b", "user": "ops", "auth": "guess"}})"),
                   "not one of key, agent or password"},
        TargetCase{"portOutOfRange",
                   configWith(R"({"id": "prod", "host": "db.internal", "port": 5432, "ssh": {"host": "b", "port": 70000, "user": "ops", "auth": "agent"}})"),
                   "SSH port is not a port number"},
        TargetCase{"notJson", "{", "cannot be read"}),
    [](const auto& row) { return std::string(row.param.name); });

// Lines as OpenSSH 9 writes them.
struct FailureCase {
  const char* name;
  std::string errors;
  SshFailure::Kind kind;
  std::string keyType;
  std::string offered;
  std::string offendingFile;
  int offendingLine = 0;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

FailureCase failureRow(const char* name, std::string errors, SshFailure::Kind kind, std::string keyType = "",
                       std::string offered = "", std::string offendingFile = "", int offendingLine = 0) {
  return FailureCase{name, std::move(errors), kind, std::move(keyType), std::move(offered), std::move(offendingFile),
                     offendingLine};
}

class SshFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SshFailureTest, ReadsWhatSshSaid) {
  const auto& row = GetParam();
  const SshFailure failure = classifySshFailure(row.errors);
  EXPECT_EQ(failure.kind, row.kind) << failure.detail;
  EXPECT_EQ(failure.keyType, row.keyType);
  EXPECT_EQ(failure.offeredFingerprint, row.offered);
  EXPECT_EQ(failure.offendingFile, row.offendingFile);
  EXPECT_EQ(failure.offendingLine, row.offendingLine);
}

using Kind = SshFailure::Kind;

INSTANTIATE_TEST_SUITE_P(
    Rows, SshFailureTest,
    ::testing::Values(
        failureRow("unknownHost",
                    "No ED25519 host key is known for [127.0.0.1]:22999 and you have requested strict checking.\n"
                    "Host key verification failed.\n",
                    Kind::unknownHost, "ED25519"),
        failureRow("changedHostKey",
                    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
                    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"
                    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n"
                    "IT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n"
                    "The fingerprint for the ED25519 key sent by the remote host is\n"
                    "SHA256:68L5LYGlQugu99XWwJ9fV25YUjHPniPismq2LG7KprA.\n"
                    "Please contact your system administrator.\n"
                    "Add correct host key in /tmp/kh2 to get rid of this message.\n"
                    "Offending ED25519 key in /tmp/my known/kh:3\n"
                    "  remove with:\n"
                    "  ssh-keygen -f \"/tmp/my known/kh\" -R \"[127.0.0.1]:22999\"\n"
                    "Host key for [127.0.0.1]:22999 has changed and you have requested strict checking.\n"
                    "Host key verification failed.\n",
                    Kind::changedHostKey, "ED25519", "SHA256:68L5LYGlQugu99XWwJ9fV25YUjHPniPismq2LG7KprA",
                    "/tmp/my known/kh", 3),
        failureRow("loginRefused", "ops@127.0.0.1: Permission denied (publickey,keyboard-interactive).\n",
                    Kind::loginRefused),
        failureRow("keyFileMissing",
                    "Warning: Identity file /tmp/nokey not accessible: No such file or directory.\n"
                    "root@127.0.0.1: Permission denied (publickey,keyboard-interactive).\n",
                    Kind::keyFileUnreadable),
        failureRow("bastionRefuses", "ssh: connect to host 127.0.0.1 port 22998: Connection refused\n",
                    Kind::bastionUnreachable),
        failureRow("bastionUnresolved",
                    "ssh: Could not resolve hostname no-such-host.invalid: Name or service not known\n",
                    Kind::bastionUnreachable),
        failureRow("databaseUnreachable", "channel 1: open failed: connect failed: Connection refused\n",
                    Kind::databaseUnreachable),
        failureRow("portTaken",
                    "bind [127.0.0.1]:22999: Address already in use\n"
                    "channel_setup_fwd_listener_tcpip: cannot listen to port: 22999\n"
                    "Could not request local forwarding.\n",
                    Kind::forwardRefused),
        failureRow("somethingElse", "kex protocol error: type 30 seq 1\n", Kind::other)),
    [](const auto& row) { return std::string(row.param.name); });

TEST(SshFailureMessage, NamesBothFingerprintsOfAChangedKey) {
  TunnelTarget target{"prod", "127.0.0.1", 22999, "ops", SshAuth::key, "/k", "db.internal", 5432};
  SshFailure failure{Kind::changedHostKey, "ED25519", "SHA256:new", "/home/u/.ssh/known_hosts", 3, ""};
  const std::string message = tunnelFailureMessage(failure, target, std::string("SHA256:old"));
  EXPECT_THAT(message, HasSubstr("127.0.0.1:22999"));
  EXPECT_THAT(message, HasSubstr("SHA256:new"));
  EXPECT_THAT(message, HasSubstr("SHA256:old"));
  EXPECT_THAT(message, HasSubstr("refused"));
}

TEST(SshFailureMessage, NamesTheDatabaseTheBastionCannotReach) {
  TunnelTarget target{"prod", "bastion", 22, "ops", SshAuth::agent, "", "db.internal", 6432};
  SshFailure failure{Kind::databaseUnreachable, "", "", "", 0, "connect failed: Connection refused"};
  EXPECT_EQ(tunnelFailureMessage(failure, target),
            "The bastion bastion:22 cannot reach the database at db.internal:6432: connect failed: Connection refused.");
}

// The fingerprints ssh-keygen -l gives for the same lines.
TEST(HostKeys, FingerprintsAsSshKeygenDoes) {
  const std::string scanned =
      "# 127.0.0.1:22999 SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u6\n"
      "[127.0.0.1]:22999 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINVU4J5Hed9lLORGSR2j7VonubT3SnI1JmXXE9QDmn5r\n";
  const auto line = knownHostsLineFrom(scanned, "ED25519", knownHostsName("127.0.0.1", 22999));
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[127.0.0.1]:22999 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINVU4J5Hed9lLORGSR2j7VonubT3SnI1JmXXE9QDmn5r");
  EXPECT_EQ(fingerprintOfKeyLine(*line), "SHA256:12GRJDcW0ifd0Y6MD7ZWw7CuRmJmWVZ1aPkUrwN0HWQ");
  EXPECT_FALSE(knownHostsLineFrom(scanned, "RSA", "x"));
  // A blob that names another type than its line is no key.
  EXPECT_FALSE(fingerprintOfKeyLine("h ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAINVU4J5Hed9lLORGSR2j7VonubT3SnI1JmXXE9QDmn5r"));
  EXPECT_EQ(knownHostsName("bastion", 22), "bastion");
}

bool hasOption(const std::vector<std::string>& argv, const std::string& option) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-o" && argv[i + 1] == option) return true;
  }
  return false;
}

// Whatever the login, host keys are checked strictly and the tunnel listens on loopback only.
TEST(SshArguments, NeverWeakenHostKeyChecking) {
  SshPlaces places{"/usr/bin/ssh", "/opt/askpass", {"/home/u/.ssh/known_hosts", "/cfg/known_hosts"}, std::nullopt};
  for (SshAuth auth : {SshAuth::key, SshAuth::agent, SshAuth::password}) {
    TunnelTarget target{"prod", "bastion", 22, "ops", auth, "/k", "fd00::5", 5432};
    const auto argv = sshArguments(target, 40000, places);
    EXPECT_TRUE(hasOption(argv, "StrictHostKeyChecking=yes"));
    EXPECT_TRUE(hasOption(argv, "UserKnownHostsFile=\"/home/u/.ssh/known_hosts\" \"/cfg/known_hosts\""));
    EXPECT_TRUE(hasOption(argv, "UpdateHostKeys=no"));
    EXPECT_TRUE(hasOption(argv, "ExitOnForwardFailure=yes"));
    EXPECT_NE(std::find(argv.begin(), argv.end(), "127.0.0.1:40000:[fd00::5]:5432"), argv.end());
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[argv.size() - 2], "--");
    EXPECT_EQ(argv.back(), "bastion");

    const auto environment = sshEnvironment({"HOME=/home/u", "SSH_AUTH_SOCK=/run/agent", "SSH_ASKPASS=/bin/x"}, target, places);
    const bool agentKept = std::find(environment.begin(), environment.end(), "SSH_AUTH_SOCK=/run/agent") != environment.end();
    EXPECT_EQ(agentKept, auth == SshAuth::agent);
    EXPECT_NE(std::find(environment.begin(), environment.end(), "SSH_ASKPASS=/opt/askpass"), environment.end());
    EXPECT_EQ(std::find(environment.begin(), environment.end(), "SSH_ASKPASS=/bin/x"), environment.end());
    EXPECT_NE(std::find(environment.begin(), environment.end(), "SSH_ASKPASS_REQUIRE=force"), environment.end());
  }
}

}  // namespace
}  // namespace shell
