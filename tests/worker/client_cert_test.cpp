// Logging in with a client certificate against a cluster that lets cert_user
// in only with one from its CA (see with_client_cert_postgres.sh): the
// certificate and key as files, an encrypted key with its passphrase
// (sslpassword), and the refusals in libpq's and the server's words.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "sidecar.h"

using namespace testing_support;
using nlohmann::json;

namespace {

json testConnection(const std::string& certificate) {
  const std::string url = "host=localhost port=" + requiredEnv("PGPORT") + " user=cert_user dbname=" +
                          requiredEnv("PGDATABASE") + " sslmode=verify-full sslrootcert=" + requiredEnv("TLS_CA_FILE") +
                          " " + certificate;
  // A HOME of its own: no ~/.postgresql/postgresql.crt of the machine's user takes part.
  Environment variables = minimalEnvironment({{"CMD_TO_RUN", "testConnection"}, {"DB_URL", url}, {"DB_READ_ONLY", "1"}});
  variables["HOME"] = "/nonexistent";
  const Finished result = run(kSidecar, variables);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return json::parse(result.out);
}

}  // namespace

TEST(ClientCertificate, LogsInWithTheCertificateOfItsCa) {
  const std::string key = requiredEnv("CLIENT_KEY_FILE"), encrypted = requiredEnv("CLIENT_ENCRYPTED_KEY_FILE");
  const std::string certificate = "sslcert=" + requiredEnv("CLIENT_CERT_FILE");
  struct Case {
    const char* name;
    std::string parameters;
  } cases[] = {
      {"a key without a passphrase", certificate + " sslkey=" + key},
      {"an encrypted key with its passphrase", certificate + " sslkey=" + encrypted + " sslpassword='" +
                                                   requiredEnv("CLIENT_KEY_PASSPHRASE") + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json report = testConnection(c.parameters);
    EXPECT_EQ(report["error"], nullptr);
    EXPECT_EQ(report["connected"], true);
    EXPECT_EQ(report["user"], "cert_user");
    EXPECT_EQ(report["tls"], true);
  }
}

TEST(ClientCertificate, RefusalsInWords) {
  const std::string certificate = "sslcert=" + requiredEnv("CLIENT_CERT_FILE");
  struct Case {
    const char* name;
    std::string parameters;
    std::string words;
  } cases[] = {
      {"no certificate", "", "connection requires a valid client certificate"},
      {"an encrypted key with a wrong passphrase",
       certificate + " sslkey=" + requiredEnv("CLIENT_ENCRYPTED_KEY_FILE") + " sslpassword=wrong",
       "could not load private key file"},
      {"a certificate from another CA",
       "sslcert=" + requiredEnv("STRANGER_CERT_FILE") + " sslkey=" + requiredEnv("STRANGER_KEY_FILE"), "unknown ca"},
      {"a key file that is not there", certificate + " sslkey=/nonexistent/client.key",
       "certificate present, but not private key file \"/nonexistent/client.key\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json report = testConnection(c.parameters);
    EXPECT_EQ(report["connected"], false);
    ASSERT_TRUE(report["error"].is_string()) << report;
    EXPECT_NE(report["error"].get<std::string>().find(c.words), std::string::npos) << report["error"];
  }
}
