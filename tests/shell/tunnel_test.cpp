// SSH tunnels against real parts: Debian's OpenSSH server started here on
// 127.0.0.1 with a throw-away configuration and host key, the OpenSSH client
// run by the tunnel service, the throw-away PostgreSQL cluster of
// with_postgres.sh behind it, and the real worker running SQL through it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/gio_processes.h"
#include "platform/linux/gio_program_runner.h"
#include "platform/linux/glib_main_thread.h"
#include "process.h"
#include "throwaway_sshd.h"
#include "shell/loopback_port.h"
#include "shell/services.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using shell::Json;

constexpr const char* kPassphrase = "correct horse battery staple";
// The current user's password on the bastion, which checks it through PAM.
constexpr const char* kSshPassword = "open sesame, bastion";

// An unset variable records a test failure but doesn't stop the caller, which carries on with an
// empty string. For a port, that string then makes std::stoi in connection() throw.
std::string requiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) ADD_FAILURE() << name << " is not set: run this test through with_postgres.sh";
  return value ? value : "";
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::string tool(const char* name) {
  return toolPath(name);
}

// Outcome of one service call. When ok is true, value holds the parsed payload and error is empty;
// otherwise value is null and error holds the text. call() fills it by position, so the order of
// the fields matters.
struct Answer {
  bool ok = false;
  Json value;
  std::string error;
};

class TunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/corvane-tunnel-XXXXXX";
    folder_ = new fs::path(mkdtemp(pattern));
    makeSshKey(*folder_ / "user_key", kPassphrase);
    // Made without a passphrase, so ssh-add can load it without asking for one.
    makeSshKey(*folder_ / "agent_key", "");
    // Only its public half is used, as a host key that the running server does not present.
    makeSshKey(*folder_ / "other_host_key", "");
    sshd_ = new ThrowAwaySshd(*folder_, {*folder_ / "user_key", *folder_ / "agent_key"},
                              SshdOptions{.password = kSshPassword});
  }
  static void TearDownTestSuite() {
    // The server goes before the folder, which holds the files it was started with.
    delete sshd_;
    fs::remove_all(*folder_);
    delete folder_;
  }

  void SetUp() override {
    // Every test starts with a bastion nobody knows. fs::remove accepts a file that is not there.
    fs::remove(userKnownHosts());
    fs::remove(appKnownHosts());
    shell::TunnelService::Settings settings;
    settings.targetsFile = *folder_ / "config.json";
    settings.places.askpass = ASKPASS_PATH;
    // The order matters to the tests: the first file stands for the user's own and must stay
    // untouched, the second is where trustHost writes.
    settings.places.knownHostsFiles = {userKnownHosts(), appKnownHosts()};
    // A new service per test, so no tunnel opened by one test is found by the next.
    service_ = std::make_unique<shell::TunnelService>(settings, mainThread_, processes_, programs_);
    saveConnections({connection("prod", requiredEnv("PGPORT"), sshd_->port(), *folder_ / "user_key")});
  }

  // The service is destroyed first, while the process objects it was given still exist; then what
  // is left running gets up to two seconds to end.
  void TearDown() override {
    service_.reset();
    processes_.endAll(2s);
  }

  static fs::path userKnownHosts() { return *folder_ / "user_known_hosts"; }
  static fs::path appKnownHosts() { return *folder_ / "app_known_hosts"; }

  // databasePort is text because it comes from the environment, and must be a number or std::stoi
  // throws. The ssh secret is saved empty: tests hand it over with each open instead. The login
  // name on the bastion is the account running the test.
  static Json connection(const std::string& id, const std::string& databasePort, int sshPort, const fs::path& key) {
    return Json{{"id", id},
                {"host", "127.0.0.1"},
                {"port", std::stoi(databasePort)},
                {"user", requiredEnv("PGUSER")},
                {"password", ""},
                {"database", requiredEnv("PGDATABASE")},
                {"ssh", {{"host", "127.0.0.1"}, {"port", sshPort}, {"user", g_get_user_name()}, {"auth", "key"},
                         {"keyFile", key.string()}, {"secret", ""}}}};
  }

  // Starts from a key connection and takes the key out, so that the two kinds differ only in how
  // they log in.
  static Json passwordConnection(const std::string& id) {
    Json byPassword = connection(id, requiredEnv("PGPORT"), sshd_->port(), "");
    byPassword["ssh"]["auth"] = "password";
    byPassword["ssh"].erase("keyFile");
    return byPassword;
  }

  // Replaces the whole file, so a connection left out of the list is no longer saved. Tests call
  // it while the service is running and expect the next open to see the change.
  static void saveConnections(const std::vector<Json>& connections) {
    writeFile(*folder_ / "config.json", Json{{"databases", connections}}.dump(2));
  }

  // Puts the server's real key in the user's file, so open goes straight to the login instead of
  // answering with unknownHost.
  static void knowBastion() { writeFile(userKnownHosts(), sshd_->knownHostsLine()); }

  // One call of the service, its answer waited for on the main loop.
  Answer call(const std::string& operation, const Json& args) {
    // Shared with the callback, so the slot still exists if a reply arrives after this function
    // has returned through the catch below.
    auto answer = std::make_shared<std::optional<Answer>>();
    shell::Reply reply(mainThread_, blobs_, [answer](bool ok, std::string payload) {
      *answer = ok ? Answer{true, Json::parse(payload), ""} : Answer{false, nullptr, payload};
    });
    // A call that throws becomes a failed Answer, so tests check refusals in one way however the
    // service reports them. No reply is waited for in that case.
    try {
      service_->call(operation, args, reply);
    } catch (const std::exception& error) {
      return Answer{false, nullptr, error.what()};
    }
    while (!answer->has_value()) g_main_context_iteration(nullptr, TRUE);
    // The loop above sleeps in the default main context until a source is ready, and ends only
    // once the callback has filled the optional. Hence two dereferences: the pointer, then the
    // optional.
    return **answer;
  }

  // An ok answer doesn't always mean a tunnel: for an unknown bastion it carries unknownHost and
  // no port.
  Answer open(const std::string& id = "prod", const std::string& secret = kPassphrase) {
    return call("open", {{"connectionId", id}, {"secret", secret}});
  }

  // Returns 0 when no tunnel was opened. The checks are EXPECT because ASSERT can't be used in a
  // function that returns a value.
  int openPort(const std::string& id = "prod") {
    const Answer opened = open(id);
    EXPECT_TRUE(opened.ok) << opened.error;
    EXPECT_TRUE(opened.value.contains("port")) << opened.value.dump();
    return opened.ok && opened.value.contains("port") ? opened.value["port"].get<int>() : 0;
  }

  // Points at the local end of the tunnel, not at the cluster's own port. The password comes from
  // the environment, since the saved connection has an empty one.
  static std::string databaseUrl(int port) {
    return "host=127.0.0.1 hostaddr=127.0.0.1 port=" + std::to_string(port) + " user=" + requiredEnv("PGUSER") +
           " password=" + requiredEnv("PGPASSWORD") + " dbname=" + requiredEnv("PGDATABASE") + " sslmode=disable";
  }

  // Runs the worker to its end for one statement; address and SQL travel in its environment, not
  // in its arguments.
  static Finished execute(int port, const std::string& sql) {
    return run(SIDECAR_PATH,
               minimalEnvironment({{"CMD_TO_RUN", "execQuery"}, {"DB_URL", databaseUrl(port)}, {"DB_QUERY", sql}}));
  }

  // Static because SetUpTestSuite creates them once for all tests; TearDownTestSuite deletes them
  // by hand.
  inline static fs::path* folder_ = nullptr;
  inline static ThrowAwaySshd* sshd_ = nullptr;
  platform::linux_gtk::GlibMainThread mainThread_;
  platform::linux_gtk::GioProcesses processes_;
  platform::linux_gtk::GioProgramRunner programs_;
  shell::BlobStore blobs_;
  // Declared last, so it is destroyed before the members it was built with.
  std::unique_ptr<shell::TunnelService> service_;
};

TEST_F(TunnelTest, UnknownBastionIsAskedOnceThenRemembered) {
  const Answer first = open();
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(first.value.contains("unknownHost")) << first.value.dump();
  const Json& unknown = first.value["unknownHost"];
  EXPECT_EQ(unknown["fingerprint"], sshFingerprint(sshd_->hostPublicKey()));
  EXPECT_EQ(unknown["host"], "[127.0.0.1]:" + std::to_string(sshd_->port()));
  EXPECT_EQ(unknown["keyType"], "ED25519");

  // Only the key just shown is trusted.
  const Answer wrong = call("trustHost", {{"connectionId", "prod"}, {"fingerprint", "SHA256:someoneElse"}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_FALSE(fs::exists(appKnownHosts()));
  // The refused fingerprint has opened nothing. contains is also false on a null value, so this
  // holds whether open asks again or fails.
  EXPECT_FALSE(open().value.contains("port"));

  const Answer trusted =
      call("trustHost", {{"connectionId", "prod"}, {"fingerprint", sshFingerprint(sshd_->hostPublicKey())}});
  ASSERT_TRUE(trusted.ok) << trusted.error;
  // Compares the whole file, so exactly this one line may have been added.
  EXPECT_EQ(readFile(appKnownHosts()), sshd_->knownHostsLine());
  EXPECT_FALSE(fs::exists(userKnownHosts()));

  const int port = openPort();
  // The statement's text has no 42 in it, so finding 42 in the output means the server computed
  // it.
  const Finished result = execute(port, "select 40 + 2 as answer");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("42"));
}

TEST_F(TunnelTest, ChangedHostKeyIsRefusedWithBothFingerprints) {
  // Same address as the running server, but with another key, as if the bastion's key had changed
  // since it was remembered.
  writeFile(userKnownHosts(), sshd_->knownHostsLine(*folder_ / "other_host_key.pub"));
  const Answer opened = open();
  // Unlike an unknown host, which is an ok answer with a question, a changed key is a failure and
  // offers nothing to trust.
  ASSERT_FALSE(opened.ok) << opened.value.dump();
  EXPECT_THAT(opened.error, HasSubstr(sshFingerprint(sshd_->hostPublicKey())));
  EXPECT_THAT(opened.error, HasSubstr(sshFingerprint(*folder_ / "other_host_key.pub")));
  EXPECT_THAT(opened.error, HasSubstr("refused"));
  EXPECT_FALSE(fs::exists(appKnownHosts()));
}

TEST_F(TunnelTest, FailuresAreSaidInWords) {
  knowBastion();
  // One port with no listener serves twice: as the bastion's port in noBastion and as the
  // database's port in noDatabase.
  const int closedPort = shell::freeLoopbackPort().value();
  saveConnections({connection("prod", requiredEnv("PGPORT"), sshd_->port(), *folder_ / "user_key"),
                   connection("noKeyFile", requiredEnv("PGPORT"), sshd_->port(), *folder_ / "missing_key"),
                   connection("noBastion", requiredEnv("PGPORT"), closedPort, *folder_ / "user_key"),
                   connection("noDatabase", std::to_string(closedPort), sshd_->port(), *folder_ / "user_key"),
                   passwordConnection("byPassword")});
  struct Row {
    const char* id;
    const char* secret;
    const char* words;
  };
  // In noDatabase the login itself succeeds and only the far end is missing, so its words must
  // differ from those of noBastion. The id elsewhere is deliberately not among the saved
  // connections.
  for (const Row& row : {Row{"prod", "not the passphrase", "refused the login"},
                         Row{"byPassword", "not the password", "refused the login"},
                         Row{"noKeyFile", kPassphrase, "key file"},
                         Row{"noBastion", kPassphrase, "cannot be reached"},
                         Row{"noDatabase", kPassphrase, "cannot reach the database"},
                         Row{"elsewhere", kPassphrase, "no saved connection has the id elsewhere"}}) {
    SCOPED_TRACE(row.id);
    const Answer opened = open(row.id, row.secret);
    EXPECT_FALSE(opened.ok) << opened.value.dump();
    EXPECT_THAT(opened.error, HasSubstr(row.words));
    // Four of the rows send the real passphrase; no message may repeat it.
    EXPECT_THAT(opened.error, ::testing::Not(HasSubstr(kPassphrase)));
  }
}

TEST_F(TunnelTest, SharedWhileUsedAndReopenedWhenKilled) {
  knowBastion();
  const int port = openPort();
  // A second open while the tunnel is up shares it, so the port is the same.
  EXPECT_EQ(openPort(), port);

  // The ssh of the tunnel, found by its forward.
  const std::string forward = "127.0.0.1:" + std::to_string(port) + ":";
  pid_t ssh = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string commandLine = readFile(entry.path() / "cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    // The folder name is turned into a number only after a match, so names in /proc that aren't
    // process ids never reach std::stoi.
    if (commandLine.find(forward) != std::string::npos) ssh = std::stoi(entry.path().filename().string());
  }
  ASSERT_NE(ssh, 0);
  ASSERT_EQ(kill(ssh, SIGKILL), 0);
  while (shell::loopbackPortListens(port)) g_main_context_iteration(nullptr, FALSE);

  // The old port no longer listens here, so a working answer needs a new ssh. The new port may
  // equal the old one, which is why only 0 is ruled out.
  const int reopened = openPort();
  ASSERT_NE(reopened, 0);
  const Finished result = execute(reopened, "select 'again' as word");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("again"));
}

TEST_F(TunnelTest, ChangedConnectionGetsANewTunnel) {
  knowBastion();
  const int port = openPort();
  saveConnections({connection("prod", requiredEnv("PGPORT"), sshd_->port(), *folder_ / "user_key"),
                   connection("other", requiredEnv("PGPORT"), sshd_->port(), *folder_ / "user_key")});
  // Saving the list again with one more connection leaves prod's own settings as they were, so its
  // tunnel is kept.
  EXPECT_EQ(openPort(), port);
  Json changed = connection("prod", requiredEnv("PGPORT"), sshd_->port(), *folder_ / "user_key");
  changed["host"] = "localhost";
  saveConnections({changed});
  const int newPort = openPort();
  EXPECT_NE(newPort, port);
  while (shell::loopbackPortListens(port)) g_main_context_iteration(nullptr, FALSE);
  // The loop above has seen the old port close, so the replaced tunnel is gone and the statement
  // runs through the new one.
  EXPECT_THAT(execute(newPort, "select 1 as one").out, HasSubstr("1"));
}

// An agent started here holds the only key that opens the bastion without a passphrase.
TEST_F(TunnelTest, AgentLoginsUseTheAgentAndKeyLoginsNever) {
  knowBastion();
  const fs::path socket = *folder_ / "agent.sock";
  // ssh-agent can't bind its socket to a path that already exists.
  fs::remove(socket);
  // With -D the agent stays in the foreground, so this child is the agent itself and the later
  // SIGTERM reaches it.
  ChildProcess agent(tool("ssh-agent"), {"-D", "-a", socket.string()}, minimalEnvironment());
  // The agent prints its first line once its socket is there; ssh-add must not run before that.
  ASSERT_TRUE(agent.readLine(30s)) << "ssh-agent did not start";
  const Finished added =
      run(tool("ssh-add"), minimalEnvironment({{"SSH_AUTH_SOCK", socket.string()}}), {(*folder_ / "agent_key").string()});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  // Set in the test's own environment, because the service starts ssh, not the test.
  setenv("SSH_AUTH_SOCK", socket.c_str(), 1);

  Json byAgent = connection("byAgent", requiredEnv("PGPORT"), sshd_->port(), "");
  byAgent["ssh"]["auth"] = "agent";
  byAgent["ssh"].erase("keyFile");
  saveConnections({byAgent, connection("byKey", requiredEnv("PGPORT"), sshd_->port(), *folder_ / "user_key")});
  const Answer agentOpened = open("byAgent", "");
  // The agent is still running with a key the bastion accepts, so this login would succeed if it
  // fell back to the agent.
  const Answer keyWithoutPassphrase = open("byKey", "");
  // Cleaned up before the first ASSERT below, which would leave the test early and let the
  // variable reach later tests.
  unsetenv("SSH_AUTH_SOCK");
  agent.kill(SIGTERM);

  ASSERT_TRUE(agentOpened.ok) << agentOpened.error;
  // The agent has been told to stop by now; the login is already done, so the open tunnel doesn't
  // need it.
  EXPECT_THAT(execute(agentOpened.value["port"].get<int>(), "select 'agent' as login").out, HasSubstr("agent"));
  EXPECT_FALSE(keyWithoutPassphrase.ok);
  EXPECT_THAT(keyWithoutPassphrase.error, HasSubstr("refused the login"));
}

// The password reaches ssh only through our askpass; a key login with that
// password as its passphrase is refused.
TEST_F(TunnelTest, PasswordLoginsOpenTheTunnel) {
  knowBastion();
  saveConnections({passwordConnection("byPassword"),
                   connection("byKey", requiredEnv("PGPORT"), sshd_->port(), *folder_ / "user_key")});
  const Answer opened = open("byPassword", kSshPassword);
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_THAT(execute(opened.value["port"].get<int>(), "select 'password' as login").out, HasSubstr("password"));

  // The bastion would accept this text as a password, so a refusal shows that a key login doesn't
  // go on to try it as one.
  const Answer keyWithThePassword = open("byKey", kSshPassword);
  EXPECT_FALSE(keyWithThePassword.ok);
  EXPECT_THAT(keyWithThePassword.error, HasSubstr("refused the login"));
}

TEST_F(TunnelTest, StopThroughTheTunnelEndsTheStatement) {
  knowBastion();
  const int port = openPort();
  // The process id keeps statements of other test runs on the same server out of the count.
  const std::string marker = "tunnel_stop_" + std::to_string(getpid());
  ChildProcess worker(SIDECAR_PATH, {},
                      minimalEnvironment({{"CMD_TO_RUN", "execQuery"},
                                          {"DB_URL", databaseUrl(port)},
                                          {"DB_QUERY", "select pg_sleep(60) as " + marker}}));
  // Goes to the server without the tunnel, so the count doesn't depend on the connection being
  // tested.
  const std::string direct = "host=" + requiredEnv("PGHOST") + " port=" + requiredEnv("PGPORT") +
                             " user=" + requiredEnv("PGUSER") + " password=" + requiredEnv("PGPASSWORD") +
                             " dbname=" + requiredEnv("PGDATABASE");
  // The pattern has no % at its end, so it matches only text ending in the marker. This query ends
  // in a quote after the marker and therefore doesn't count itself.
  const std::string running = "select count(*) from pg_stat_activity where state = 'active' and query like '%as " +
                              marker + "'";
  // -X skips the user's psqlrc, and -A with -t leaves the bare value, so one running statement
  // prints exactly 1 and a newline.
  const auto activeStatements = [&] {
    return run(tool("psql"), minimalEnvironment(), {"-XAtc", running, direct}).out;
  };
  // The worker's statement reaches the server through the tunnel.
  while (activeStatements() != "1\n") ASSERT_TRUE(worker.running()) << worker.finish().err;
  // Stop, as the helper service does it: the worker cancels through its connection's address.
  worker.kill(SIGTERM);
  worker.finish();
  // The cancel has reached the server when the worker is gone; its backend ends the statement on its own time.
  std::string left = activeStatements();
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       left != "0\n" && std::chrono::steady_clock::now() < deadline;) {
    left = activeStatements();
  }
  // Output from a psql that failed would not equal this text either, so a broken check can't pass
  // as a stopped statement.
  EXPECT_EQ(left, "0\n");
}

}  // namespace
