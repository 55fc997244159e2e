// execQuery through Debian's PgBouncer in its default configuration (which
// refuses unknown startup parameters such as `options`), in session and in
// transaction mode, against a database whose own DateStyle and
// extra_float_digits differ from the defaults; and what a run leaves on the
// pooled server connections for the pool's next client. Runs beside the
// throw-away cluster of with_postgres.sh.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "sidecar.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string connection(const std::string& host, const std::string& port) {
  return "host=" + host + " port=" + port + " user=" + requiredEnv("PGUSER") + " password=" +
         requiredEnv("PGPASSWORD") + " dbname=styled sslmode=disable";
}

Environment queryEnvironment(const std::string& url, const std::string& sql, bool readOnly = false,
                             const Environment& extra = {}) {
  Environment variables{{"CMD_TO_RUN", "execQuery"}, {"DB_URL", url}, {"DB_QUERY", sql}};
  if (readOnly) variables["DB_READ_ONLY"] = "1";
  for (const auto& [name, value] : extra) variables[name] = value;
  return minimalEnvironment(variables);
}

Finished query(const std::string& url, const std::string& sql, bool readOnly = false, const Environment& extra = {}) {
  return run(kSidecar, queryEnvironment(url, sql, readOnly, extra));
}

// psql as another application would run it: on the cluster itself, or
// through a pooler when `port` is given.
Environment psqlEnvironment(const std::string& database, const std::string& port = "") {
  Environment variables;
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD"}) variables[name] = requiredEnv(name);
  variables["PGDATABASE"] = database;
  if (!port.empty()) {
    variables["PGHOST"] = "127.0.0.1";
    variables["PGPORT"] = port;
  }
  return minimalEnvironment(variables);
}

// Each statement on its own: CREATE DATABASE refuses a transaction block.
Finished psql(const std::vector<std::string>& statements, const std::string& database = requiredEnv("PGDATABASE")) {
  std::vector<std::string> args{"-XAtq", "-v", "ON_ERROR_STOP=1"};
  for (const auto& statement : statements) args.insert(args.end(), {"-c", statement});
  return run(toolPath("psql"), psqlEnvironment(database), args);
}

// One PgBouncer with the defaults of its configuration file, but for the pool
// mode, the address and a user list it may log in with.
class Bouncer {
 public:
  explicit Bouncer(const std::string& mode, int poolSize = 20) : port_(std::to_string(freePort())) {
    dir_ = fs::temp_directory_path() / ("corvane_pgbouncer_" + mode + "_" + port_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "users.txt") << '"' << requiredEnv("PGUSER") << "\" \"" << requiredEnv("PGPASSWORD") << "\"\n";
    std::ofstream(dir_ / "pgbouncer.ini") << "[databases]\n* = host=" << requiredEnv("PGHOST")
                                          << " port=" << requiredEnv("PGPORT") << "\n[pgbouncer]\n"
                                          << "listen_addr = 127.0.0.1\nlisten_port = " << port_ << "\n"
                                          << "unix_socket_dir =\nauth_type = trust\nauth_file = "
                                          << (dir_ / "users.txt").string() << "\npool_mode = " << mode << "\n"
                                          << "default_pool_size = " << poolSize << "\n";
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> args;
    // PgBouncer refuses to run as root.
    if (::geteuid() == 0) args = {"-u", "postgres"};
    args.push_back((dir_ / "pgbouncer.ini").string());
    process_ = std::make_unique<ChildProcess>(toolPath("pgbouncer"), args, minimalEnvironment());
    const std::string probe = url(requiredEnv("PGDATABASE"));
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (query(probe, "select 1").out.find("\"error\":null") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "PgBouncer did not start: " << query(probe, "select 1").out;
  }
  ~Bouncer() {
    process_->kill(SIGTERM);
    process_->finish();
    fs::remove_all(dir_);
  }
  std::string url(const std::string& database = "styled") const {
    std::string address = connection("127.0.0.1", port_);
    address.replace(address.find("dbname=styled"), 13, "dbname=" + database);
    return address;
  }
  const std::string& port() const { return port_; }

 private:
  std::string port_;
  fs::path dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace

TEST(Poolers, ValueFormsStayExactThroughPgBouncer) {
  const Finished setup = psql({"drop database if exists styled", "create database styled",
                                "alter database styled set DateStyle = 'SQL, DMY'",
                                "alter database styled set extra_float_digits = 0"});
  ASSERT_EQ(setup.exitCode, 0) << setup.err;
  const std::string sql =
      "select '2024-01-02 03:04:05.678'::timestamp as ts, '2024-01-02'::date as d, pi() as pi, "
      "0.1::float4 as r, current_setting('DateStyle') as style";
  const std::string expected =
      R"({"columns":["ts","d","pi","r","style"],"rows":[{"d":"2024-01-02T00:00:00Z","pi":3.141592653589793,)"
      R"("r":0.1,"style":"ISO, MDY","ts":"2024-01-02T03:04:05.678Z"}],"error":null})"
      "\n";
  EXPECT_EQ(query(connection(requiredEnv("PGHOST"), requiredEnv("PGPORT")), sql).out, expected);
  for (const char* mode : {"session", "transaction"}) {
    SCOPED_TRACE(mode);
    Bouncer bouncer(mode);
    // Twice each: the second run gets a server connection the pool has used before.
    for (const bool readOnly : {false, true, false, true}) {
      SCOPED_TRACE(readOnly ? "read-only" : "changes allowed");
      const Finished result = query(bouncer.url(), sql, readOnly);
      EXPECT_EQ(result.out, expected);
      EXPECT_EQ(result.err, "");
    }
  }
}

namespace {

// One value through psql on the cluster itself.
std::string psqlValue(const std::string& sql, const std::string& database) {
  const Finished result = psql({sql}, database);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return result.out;
}

// An advisory lock held by a session of its own until the gate opens: runs
// that wait for it wait side by side, each holding a server connection of the
// pool, which is how a test makes every connection of a pool serve a run.
class Gate {
 public:
  Gate(int key, const std::string& database) : key_(std::to_string(key)), database_(database) {
    Environment variables = psqlEnvironment(database);
    variables["PGAPPNAME"] = "corvane_gate_" + key_;
    holder_ = std::make_unique<ChildProcess>(
        toolPath("psql"),
        std::vector<std::string>{"-Xq", "-c", "select pg_advisory_lock(" + key_ + ")", "-c", "select pg_sleep(600)"},
        variables);
    EXPECT_TRUE(waitForLocks("granted", 1)) << "the gate's lock was not taken";
  }
  ~Gate() { open(); }

  // Whether `count` sessions came to wait at the gate.
  bool waitForWaiters(int count) { return waitForLocks("not granted", count); }

  void open() {
    if (!holder_) return;
    psqlValue("select pg_terminate_backend(pid) from pg_stat_activity where application_name = 'corvane_gate_" +
                  key_ + "'",
              database_);
    holder_->finish();
    holder_.reset();
  }

 private:
  bool waitForLocks(const std::string& state, int count) {
    const std::string sql = "select count(*) from pg_locks where locktype = 'advisory' and objid = " + key_ +
                            " and " + state;
    for (int attempt = 0; attempt < 400; ++attempt) {
      if (psqlValue(sql, database_) == std::to_string(count) + "\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string key_;
  std::string database_;
  std::unique_ptr<ChildProcess> holder_;
};

// The settings a run could leave behind, as a session sees them.
const std::string kSessionSettings =
    "select concat_ws(',', current_setting('default_transaction_read_only'), "
    "current_setting('transaction_read_only'), current_setting('extra_float_digits'), "
    "current_setting('search_path'), current_setting('statement_timeout'), current_setting('lock_timeout'))";

}  // namespace

// PgBouncer in transaction mode hands a server connection to the next client
// once no transaction is open on it. Whatever a run set (read-only, float
// digits, the text's own SETs) ends with the run, however it ended: the next
// application on each connection of the pool writes and sees its defaults.
TEST(Poolers, ARunLeavesNothingOnThePooledServerConnections) {
  const Finished setup = psql({"drop database if exists pooled", "create database pooled"});
  ASSERT_EQ(setup.exitCode, 0) << setup.err;
  const std::string defaults = psqlValue(kSessionSettings, "pooled");
  for (const int poolSize : {1, 2}) {
    SCOPED_TRACE("pool size " + std::to_string(poolSize));
    Bouncer bouncer("transaction", poolSize);
    const std::string url = bouncer.url("pooled");

    // Runs that end each way: rows, a cut, the server's error, the guard's
    // refusal, and a text that allows changes, in and outside the worker's transaction.
    EXPECT_EQ(query(url, "set search_path = nowhere; set statement_timeout = 1234; "
                         "select 0.1::float8 + 0.2::float8 as f, current_setting('extra_float_digits') as e",
                    true)
                  .out,
              R"({"columns":["f","e"],"rows":[{"e":"2","f":0.30000000000000004}],"error":null})"
              "\n");
    EXPECT_EQ(query(url, "select g from generate_series(1, 1000) g", true, {{"ROW_LIMIT", "1"}}).out,
              R"({"columns":["g"],"rows":[{"g":1}],"error":null,"cut":true})"
              "\n");
    EXPECT_EQ(query(url, "select 1 / 0", true).out,
              R"({"columns":null,"rows":null,"error":"ERROR: division by zero"})"
              "\n");
    EXPECT_TRUE(query(url, "create table refused(x int)", true).out.find("cannot execute CREATE TABLE") !=
                std::string::npos);
    EXPECT_EQ(query(url, "select 1 as a", false).out, R"({"columns":["a"],"rows":[{"a":1}],"error":null})"
                                                      "\n");
    EXPECT_EQ(query(url, "vacuum", false).out, R"({"columns":[],"rows":[],"error":null})"
                                               "\n");
    // Checks, one planned and one the server refuses to plan.
    for (const char* sql : {"select 1 as a", "select nothing_here"}) {
      const Finished check = run(kSidecar, minimalEnvironment({{"CMD_TO_RUN", "checkQuery"}, {"DB_URL", url},
                                                               {"DB_QUERY", sql}}));
      EXPECT_NE(check.out.find(R"("error":null,"connectFailed":false})"), std::string::npos) << check.out;
    }

    // Read-only runs on every server connection of the pool at once.
    {
      Gate gate(1, "pooled");
      std::vector<std::unique_ptr<ChildProcess>> runs;
      for (int i = 0; i < poolSize; ++i) {
        runs.push_back(std::make_unique<ChildProcess>(
            kSidecar, std::vector<std::string>{},
            queryEnvironment(url, "set search_path = nowhere; select 1 as a from pg_advisory_xact_lock_shared(1)",
                             true)));
      }
      EXPECT_TRUE(gate.waitForWaiters(poolSize));
      gate.open();
      for (auto& run : runs) {
        EXPECT_EQ(run->finish().out, R"({"columns":["a"],"rows":[{"a":1}],"error":null})"
                                     "\n");
      }
    }

    // Then another application, on every server connection of the pool at once.
    Gate gate(2, "pooled");
    std::vector<std::unique_ptr<ChildProcess>> others;
    for (int i = 0; i < poolSize; ++i) {
      const std::string table = "other_" + std::to_string(poolSize) + "_" + std::to_string(i);
      others.push_back(std::make_unique<ChildProcess>(
          toolPath("psql"),
          std::vector<std::string>{"-XAtq", "-v", "ON_ERROR_STOP=1", "-c",
                                   "create table " + table + "(x int); " + kSessionSettings +
                                       " from pg_advisory_xact_lock_shared(2)"},
          psqlEnvironment("pooled", bouncer.port())));
    }
    EXPECT_TRUE(gate.waitForWaiters(poolSize));
    gate.open();
    for (auto& other : others) {
      const Finished result = other->finish();
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.out, defaults);
    }
  }
}
