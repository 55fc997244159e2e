// execQuery over TLS against a cluster with a certificate from its own CA
// (see with_tls_postgres.sh): verify-full with the right and a wrong CA file,
// and require, which checks no certificate.

#include <gtest/gtest.h>

#include <cstdlib>

#include "sidecar.h"

using namespace testing_support;

namespace {

Finished query(const std::string& tls) {
  const std::string url = "host=localhost port=" + requiredEnv("PGPORT") + " user=" + requiredEnv("PGUSER") +
                          " password=" + requiredEnv("PGPASSWORD") + " dbname=" + requiredEnv("PGDATABASE") + " " + tls;
  // A HOME of its own: no ~/.postgresql/root.crt of the machine's user takes part.
  Environment variables = minimalEnvironment({{"CMD_TO_RUN", "execQuery"},
                                              {"DB_URL", url},
                                              {"DB_QUERY", "select ssl as tls from pg_stat_ssl where pid = pg_backend_pid()"}});
  variables["HOME"] = "/nonexistent";
  return run(kSidecar, variables);
}

const std::string kOverTls = R"({"columns":["tls"],"rows":[{"tls":true}],"error":null})" "\n";

}  // namespace

TEST(Tls, VerifyFullWithTheRightCaConnects) {
  EXPECT_EQ(query("sslmode=verify-full sslrootcert=" + requiredEnv("TLS_CA_FILE")).out, kOverTls);
}

TEST(Tls, RequireConnectsWithoutChecking) {
  EXPECT_EQ(query("sslmode=require").out, kOverTls);
}

TEST(Tls, VerifyFullFailsWithLibpqsMessage) {
  struct Case {
    std::string tls, message;
  } cases[] = {
      {"sslmode=verify-full sslrootcert=" + requiredEnv("TLS_OTHER_CA_FILE"), "certificate verify failed"},
      {"sslmode=verify-full", R"(root certificate file \"/nonexistent/.postgresql/root.crt\" does not exist)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tls);
    const Finished result = query(c.tls);
    EXPECT_TRUE(result.out.starts_with(R"({"columns":null,"rows":null,"error":")")) << result.out;
    EXPECT_NE(result.out.find(c.message), std::string::npos) << result.out;
  }
}
