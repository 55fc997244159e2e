// testConnection against a real throw-away PostgreSQL server (see
// with_postgres.sh): what a connection reports as the app would run on it,
// and the failures in libpq's and the server's words.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "sidecar.h"

using namespace testing_support;
using nlohmann::json;

namespace {

// What psql, a client of its own, prints for `sql` (unaligned, tuples only, no line break).
std::string psql(const std::string& sql) {
  Environment variables;
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"}) variables[name] = requiredEnv(name);
  const Finished result = run(toolPath("psql"), minimalEnvironment(variables), {"-XAtq", "-v", "ON_ERROR_STOP=1", "-c", sql});
  EXPECT_EQ(result.exitCode, 0) << sql << "\n" << result.err;
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string connectionAs(const std::string& user, const std::string& password, const std::string& database) {
  return "host=" + requiredEnv("PGHOST") + " port=" + requiredEnv("PGPORT") + " user=" + user +
         " password=" + password + " dbname=" + database + " sslmode=disable";
}

json testConnection(const std::string& url, bool readOnly, const Environment& extra = {}) {
  Environment variables{{"CMD_TO_RUN", "testConnection"}, {"DB_URL", url}};
  if (readOnly) variables["DB_READ_ONLY"] = "1";
  for (const auto& [name, value] : extra) variables[name] = value;
  const Finished result = run(kSidecar, minimalEnvironment(variables));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.ends_with("}\n") && result.out.find('\n') == result.out.size() - 1) << result.out;
  return json::parse(result.out);
}

// A role whose sessions are read-only by the server's own setting, whatever the app asks.
class TestConnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    psql("drop role if exists standby_like; create role standby_like login password 'reader'; "
         "alter role standby_like set default_transaction_read_only = on");
  }
};

}  // namespace

TEST_F(TestConnection, ReportsTheServerTheUserAndWhetherRunsAreReadOnly) {
  const std::string user = requiredEnv("PGUSER"), database = requiredEnv("PGDATABASE");
  const std::string version = psql("show server_version");
  struct Case {
    const char* name;
    std::string url;
    bool readOnlyAsked;
    std::string user;
    bool readOnly;
  } cases[] = {
      {"the app's read-only connection", clusterConnection(), true, user, true},
      {"a connection that allows changes", clusterConnection(), false, user, false},
      {"a role the server keeps read-only", connectionAs("standby_like", "reader", database), false, "standby_like", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json report = testConnection(c.url, c.readOnlyAsked);
    EXPECT_EQ(report["connected"], true);
    EXPECT_EQ(report["error"], nullptr);
    EXPECT_EQ(report["serverVersion"], version);
    EXPECT_EQ(report["user"], c.user);
    EXPECT_EQ(report["database"], database);
    EXPECT_EQ(report["readOnly"], c.readOnly);
    EXPECT_EQ(report["inRecovery"], false);
    EXPECT_EQ(report["tls"], false);
    ASSERT_TRUE(report["connectMs"].is_number_integer());
    EXPECT_GE(report["connectMs"].get<long long>(), 0);
    EXPECT_GE(report["totalMs"].get<long long>(), report["connectMs"].get<long long>());
  }
}

TEST_F(TestConnection, FailuresInTheServersOrLibpqsWords) {
  const std::string user = requiredEnv("PGUSER"), database = requiredEnv("PGDATABASE");
  struct Case {
    const char* name;
    std::string url;
    std::string words;
  } cases[] = {
      {"a wrong password", connectionAs(user, "wrong", database), "password authentication failed for user"},
      {"a database that does not exist", connectionAs(user, requiredEnv("PGPASSWORD"), "no_such_db"),
       "database \"no_such_db\" does not exist"},
      {"no server at the socket folder", "host=/nonexistent/corvane dbname=x user=x", "No such file or directory"},
      {"a connection string libpq cannot read", "host='unclosed", "unterminated quoted string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json report = testConnection(c.url, true);
    EXPECT_EQ(report["connected"], false);
    ASSERT_TRUE(report["error"].is_string());
    EXPECT_NE(report["error"].get<std::string>().find(c.words), std::string::npos) << report["error"];
    for (const char* field : {"serverVersion", "user", "readOnly", "connectMs", "totalMs"}) {
      EXPECT_EQ(report[field], nullptr) << field;
    }
  }
}

// A connection that names a service: libpq reads the service file the app's
// environment names (PGSERVICEFILE passes to the worker with the other PG*
// variables), and what the connection string sets itself stands over it.
TEST_F(TestConnection, AServiceFromTheServiceFile) {
  const auto file = std::filesystem::temp_directory_path() / ("corvane_services_" + std::to_string(::getpid()));
  {
    std::ofstream out(file);
    out << "# the test's own\n[corvane_test]\nhost=" << requiredEnv("PGHOST") << "\nport=" << requiredEnv("PGPORT")
        << "\nuser=" << requiredEnv("PGUSER") << "\npassword=" << requiredEnv("PGPASSWORD")
        << "\ndbname=" << requiredEnv("PGDATABASE") << "\nsslmode=disable\n";
  }
  struct Case {
    const char* name;
    std::string url;
    std::string user;
  } cases[] = {
      {"everything from the service", "service=corvane_test", requiredEnv("PGUSER")},
      {"the user and password set over the service's", "user=standby_like password=reader service=corvane_test",
       "standby_like"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json report = testConnection(c.url, true, {{"PGSERVICEFILE", file.string()}});
    EXPECT_EQ(report["error"], nullptr);
    EXPECT_EQ(report["user"], c.user);
    EXPECT_EQ(report["database"], requiredEnv("PGDATABASE"));
  }
  std::filesystem::remove(file);
}
