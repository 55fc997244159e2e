// execQuery through Debian's PgBouncer in its default configuration (which
// refuses unknown startup parameters such as `options`), in session and in
// transaction mode, against a database whose own DateStyle and
// extra_float_digits differ from the defaults. Runs beside the throw-away
// cluster of with_postgres.sh.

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

std::string requiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set: run through with_postgres.sh");
  return value;
}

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

Finished query(const std::string& url, const std::string& sql) {
  return run(kSidecar, minimalEnvironment({{"CMD_TO_RUN", "execQuery"}, {"DB_URL", url}, {"DB_QUERY", sql}}));
}

// Each statement on its own: CREATE DATABASE refuses a transaction block.
Finished psql(const std::vector<std::string>& statements) {
  Environment variables;
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"}) variables[name] = requiredEnv(name);
  std::vector<std::string> args{"-Xq", "-v", "ON_ERROR_STOP=1"};
  for (const auto& statement : statements) args.insert(args.end(), {"-c", statement});
  return run(toolPath("psql"), minimalEnvironment(variables), args);
}

// One PgBouncer with the defaults of its configuration file, but for the pool
// mode, the address and a user list it may log in with.
class Bouncer {
 public:
  explicit Bouncer(const std::string& mode) : port_(std::to_string(freePort())) {
    dir_ = fs::temp_directory_path() / ("corvane_pgbouncer_" + mode + "_" + port_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "users.txt") << '"' << requiredEnv("PGUSER") << "\" \"" << requiredEnv("PGPASSWORD") << "\"\n";
    std::ofstream(dir_ / "pgbouncer.ini") << "[databases]\n* = host=" << requiredEnv("PGHOST")
                                          << " port=" << requiredEnv("PGPORT") << "\n[pgbouncer]\n"
                                          << "listen_addr = 127.0.0.1\nlisten_port = " << port_ << "\n"
                                          << "unix_socket_dir =\nauth_type = trust\nauth_file = "
                                          << (dir_ / "users.txt").string() << "\npool_mode = " << mode << "\n";
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> args;
    // PgBouncer refuses to run as root.
    if (::geteuid() == 0) args = {"-u", "postgres"};
    args.push_back((dir_ / "pgbouncer.ini").string());
    process_ = std::make_unique<ChildProcess>(toolPath("pgbouncer"), args, minimalEnvironment());
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (query(url(), "select 1").out.find("\"error\":null") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "PgBouncer did not start: " << query(url(), "select 1").out;
  }
  ~Bouncer() {
    process_->kill(SIGTERM);
    process_->finish();
    fs::remove_all(dir_);
  }
  std::string url() const { return connection("127.0.0.1", port_); }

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
    // Twice: the second run gets a server connection the pool has used before.
    for (int round = 0; round < 2; ++round) {
      const Finished result = query(bouncer.url(), sql);
      EXPECT_EQ(result.out, expected);
      EXPECT_EQ(result.err, "");
    }
  }
}
