#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "process.h"

namespace testing_support {

inline const std::string kSidecar = SIDECAR_PATH;

// A variable with_postgres.sh (or with_tls_postgres.sh) sets for the throw-away cluster.
inline std::string requiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set: run through with_postgres.sh");
  return value;
}

// The throw-away cluster's connection string, TLS off.
inline std::string clusterConnection() {
  return "host=" + requiredEnv("PGHOST") + " port=" + requiredEnv("PGPORT") + " user=" + requiredEnv("PGUSER") +
         " password=" + requiredEnv("PGPASSWORD") + " dbname=" + requiredEnv("PGDATABASE") + " sslmode=disable";
}

// The message of the one fatal line on standard error (without the date, the
// time and the line feed), or a description of what was there instead.
inline std::string fatalMessage(const Finished& run) {
  const std::string& err = run.err;
  const bool oneLine = err.size() > 20 && err.find('\n') == err.size() - 1;
  if (!oneLine || !::testing::Matches(::testing::MatchesRegex(
                      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "))(err.substr(0, 20))) {
    return "<not one fatal line: " + err + ">";
  }
  return err.substr(20, err.size() - 21);
}

// A fatal end: nothing more on standard output than `out`, exactly one dated
// line on standard error, status 1.
inline void expectFatal(const Finished& run, const std::string& message, const std::string& out = "") {
  EXPECT_EQ(run.out, out);
  EXPECT_EQ(fatalMessage(run), message);
  EXPECT_EQ(run.exitCode, 1);
}

// A suite with its own stream server on 127.0.0.1, started once for the suite;
// `base_` is its address.
class StreamServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ChildProcess(STREAM_SERVER_PATH, {}, minimalEnvironment());
    const auto port = server_->readLine(std::chrono::seconds(10));
    ASSERT_TRUE(port) << "the stream server did not start";
    base_ = "http://127.0.0.1:" + *port;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static inline ChildProcess* server_ = nullptr;
  static inline std::string base_;
};

}  // namespace testing_support
