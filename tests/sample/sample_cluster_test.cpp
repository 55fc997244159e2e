// The sample database's cluster against Debian's real PostgreSQL programs:
// made and loaded on first start, reused, recovered after a crash or a
// half-made first start, stopped, removed; and the sentence when the server
// programs are missing.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/gio_program_runner.h"
#include "shell/sample_cluster.h"
#include "shell/sample_data.h"

namespace {

namespace fs = std::filesystem;
using shell::SampleCluster;
using shell::SampleConnection;

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The postmaster's process id from its lock file, or 0 when there is none.
pid_t postmasterPid(const SampleCluster& cluster) {
  std::istringstream lines(readFile(cluster.places().folder / "cluster" / "postmaster.pid"));
  pid_t pid = 0;
  lines >> pid;
  return pid;
}

// Alive and not a zombie waiting for its parent.
bool processRuns(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(')');
  return state != std::string::npos && stat.size() > state + 2 && stat[state + 2] != 'Z';
}

class SampleClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-sample-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // As root, the server runs as the postgres user, who must reach the folders.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    programs_ = shell::findServerPrograms(shell::kDebianPostgresRoot);
    ASSERT_TRUE(programs_) << "PostgreSQL's server programs are needed (scripts/install-deps.sh)";
  }

  void TearDown() override {
    for (auto& cluster : clusters_) cluster->remove();
    fs::remove_all(root_);
  }

  SampleCluster& cluster(fs::path postgresRoot = shell::kDebianPostgresRoot) {
    clusters_.push_back(std::make_unique<SampleCluster>(
        shell::SampleClusterPlaces{root_ / "data" / "sample", root_ / "run" / "sample"}, runner_, ownEnvironment(),
        shell::sampleDatabaseScript(), std::move(postgresRoot)));
    return *clusters_.back();
  }

  // One query's unaligned output through psql over the socket, or its error text.
  std::string query(const SampleConnection& connection, const std::string& password, const std::string& sql) {
    platform::ProcessSpec spec;
    spec.argv = {(programs_->folder / "psql").string(), "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h",
                 connection.socketFolder, "-p", std::to_string(connection.port), "-U", connection.user, "-d",
                 connection.database, "-c", sql};
    spec.environment = {"PGPASSWORD=" + password, "PATH=/usr/bin:/bin"};
    auto outcome = runner_.run(spec);
    const auto& result = std::get<platform::ProgramResult>(outcome);
    std::string text = result.succeeded() ? result.output : "error: " + result.errors;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  fs::path root_;
  std::optional<shell::ServerPrograms> programs_;
  platform::linux_gtk::GioProgramRunner runner_;
  std::vector<std::unique_ptr<SampleCluster>> clusters_;
};

TEST_F(SampleClusterTest, FirstStartMakesAndLoadsLaterStartsReuseAndQuitStops) {
  SampleCluster& sample = cluster();
  EXPECT_FALSE(sample.exists());
  const auto first = sample.start();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first.value().password.has_value());
  const std::string password = *first.value().password;
  EXPECT_EQ(first.value().socketFolder, (root_ / "run" / "sample").string());
  EXPECT_TRUE(sample.exists());

  struct Case {
    const char* what;
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"every track loaded", "select count(*) from track", "3503"},
      {"every invoice line loaded", "select count(*) from invoice_line", "2240"},
      {"foreign keys", "select count(*) from pg_constraint where contype = 'f'", "11"},
      {"a table's comment", "select obj_description('track'::regclass)",
       "Tracks for sale, each on an album, of one genre and media type."},
      {"read-only by default", "show default_transaction_read_only", "on"},
      {"no TCP listener", "show listen_addresses", ""},
      {"scram passwords", "select rolpassword like 'SCRAM-SHA-256$%' from pg_authid where rolname = 'corvane'", "t"},
  };
  for (const auto& c : cases) EXPECT_EQ(query(first.value(), password, c.sql), c.expected) << c.what;
  EXPECT_NE(query(first.value(), password, "delete from genre").find("read-only transaction"), std::string::npos);
  EXPECT_NE(query(first.value(), "not the password", "select 1").find("password authentication failed"),
            std::string::npos);

  // The worker reaches it as the page's connection string names it: the socket's folder as the host.
  platform::ProcessSpec worker;
  worker.argv = {SIDECAR_PATH};
  worker.environment = {"CMD_TO_RUN=execQuery",
                        "DB_URL=user='corvane' host='" + first.value().socketFolder +
                            "' port='5432' dbname='chinook' sslmode='disable' password='" + password + "'",
                        "DB_READ_ONLY=1", "RESULT_FORM=lines", "DB_QUERY=select count(*) as albums from album"};
  const auto ran = std::get<platform::ProgramResult>(runner_.run(worker));
  EXPECT_TRUE(ran.succeeded()) << ran.errors;
  EXPECT_NE(ran.output.find("347"), std::string::npos) << ran.output;

  // The password is in no file: not the cluster's, not its log, not a leftover of the making.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(readFile(entry.path()).find(password), std::string::npos) << entry.path();
    }
  }

  // Quitting stops the server: its process is gone and its socket with it.
  const pid_t running = postmasterPid(sample);
  ASSERT_TRUE(processRuns(running));
  EXPECT_EQ(sample.stop(), std::nullopt);
  EXPECT_FALSE(processRuns(running));
  EXPECT_FALSE(fs::exists(root_ / "run" / "sample" / ".s.PGSQL.5432"));

  // A later start, as by the next session, reuses the cluster: no new password, the same data.
  SampleCluster& later = cluster();
  const auto second = later.start();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second.value().password.has_value());
  EXPECT_EQ(query(second.value(), password, "select count(*) from artist"), "275");
  // Asked again while it runs, it reuses the running server.
  const pid_t reused = postmasterPid(later);
  ASSERT_TRUE(later.start().ok());
  EXPECT_EQ(postmasterPid(later), reused);
  EXPECT_EQ(later.stop(), std::nullopt);
  EXPECT_FALSE(processRuns(reused));
}

TEST_F(SampleClusterTest, RecoversFromAKilledServerAndAHalfMadeCluster) {
  SampleCluster& sample = cluster();
  const auto made = sample.start();
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string password = *made.value().password;

  // The postmaster killed outright leaves its lock file and socket lock behind.
  const pid_t killed = postmasterPid(sample);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  const auto recovered = cluster().start();
  ASSERT_TRUE(recovered.ok()) << recovered.error();
  EXPECT_FALSE(recovered.value().password.has_value());
  EXPECT_NE(postmasterPid(sample), killed);
  EXPECT_EQ(query(recovered.value(), password, "select count(*) from genre"), "25");

  // A first start cut off before it finished (here: its server still running
  // and its mark missing) is made again from nothing, with a new password.
  fs::remove(sample.places().folder / "ready");
  const pid_t abandoned = postmasterPid(sample);
  const auto remade = cluster().start();
  ASSERT_TRUE(remade.ok()) << remade.error();
  ASSERT_TRUE(remade.value().password.has_value());
  EXPECT_NE(*remade.value().password, password);
  EXPECT_FALSE(processRuns(abandoned));
  EXPECT_EQ(query(remade.value(), *remade.value().password, "select count(*) from genre"), "25");

  // Removing stops it and deletes its folders.
  const pid_t last = postmasterPid(sample);
  EXPECT_EQ(sample.remove(), std::nullopt);
  EXPECT_FALSE(processRuns(last));
  EXPECT_FALSE(fs::exists(root_ / "data" / "sample"));
  EXPECT_FALSE(sample.exists());
}

TEST_F(SampleClusterTest, HalfMadeFoldersAreMadeAgainAndMissingProgramsAreNamed) {
  // initdb killed part way leaves a data folder without the ready mark.
  fs::create_directories(root_ / "data" / "sample" / "cluster" / "base");
  std::ofstream(root_ / "data" / "sample" / "cluster" / "PG_VERSION") << "15\n";
  fs::permissions(root_ / "data", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  const fs::path noPostgres = root_ / "no-postgres";
  fs::create_directories(noPostgres / "15" / "bin");  // a version folder without its programs
  const auto missing = cluster(noPostgres).start();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), shell::missingServerMessage());
  EXPECT_NE(missing.error().find("apt install postgresql"), std::string::npos);

  const auto made = cluster().start();
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(query(made.value(), *made.value().password, "select count(*) from media_type"), "5");
}

TEST(SampleClusterSettings, QuotesValuesForTheConfigurationFile) {
  struct Case {
    const char* text;
    const char* quoted;
  };
  const Case cases[] = {
      {"/run/user/1000/dev.corvane.app/sample", "'/run/user/1000/dev.corvane.app/sample'"},
      {"/home/o'neil/run", "'/home/o''neil/run'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::configurationValue(c.text), c.quoted) << c.text;
}

}  // namespace
