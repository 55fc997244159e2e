#include "test_connection.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "connection.h"
#include "env.h"
#include "fatal.h"
#include "json_writer.h"
#include "output.h"
#include "read_results.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ServerAnswers {
  std::string user, database;
  bool readOnly = false, inRecovery = false;
};

struct TestReport {
  bool connected = false;
  std::optional<ServerAnswers> answers;
  std::string serverVersion;
  bool tls = false;
  std::optional<long long> connectMs, totalMs;
  std::optional<std::string> error;
};

long long millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The questions, in the transaction a query run on this connection opens.
std::optional<std::string> askServer(PGconn* connection, bool readOnly, ServerAnswers& answers) {
  if (auto failure = runOwn(connection, readOnly ? "BEGIN READ ONLY" : "BEGIN")) return failure;
  const Result result(PQexec(connection,
                             "SELECT current_user, current_database(), current_setting('transaction_read_only') = 'on', "
                             "pg_is_in_recovery()"),
                      PQclear);
  if (!result) return trimTrailingLineBreaks(PQerrorMessage(connection));
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return errorText(result.get());
  if (PQntuples(result.get()) != 1 || PQnfields(result.get()) != 4) return "The server answered with no row";
  answers.user = PQgetvalue(result.get(), 0, 0);
  answers.database = PQgetvalue(result.get(), 0, 1);
  answers.readOnly = std::strcmp(PQgetvalue(result.get(), 0, 2), "t") == 0;
  answers.inRecovery = std::strcmp(PQgetvalue(result.get(), 0, 3), "t") == 0;
  runOwn(connection, "ROLLBACK");
  return std::nullopt;
}

void appendOptionalString(OutputBuffer& out, const std::optional<std::string>& text) {
  if (text) {
    appendJsonString(out, *text);
  } else {
    out.append("null");
  }
}

void appendOptionalNumber(OutputBuffer& out, const std::optional<long long>& number) {
  out.append(number ? std::to_string(*number) : "null");
}

void appendOptionalBool(OutputBuffer& out, const std::optional<bool>& value) {
  out.append(!value ? "null" : *value ? "true" : "false");
}

void writeReport(const TestReport& report) {
  OutputBuffer out;
  const auto& answers = report.answers;
  out.append(report.connected ? "{\"connected\":true" : "{\"connected\":false");
  out.append(",\"serverVersion\":");
  appendOptionalString(out, report.serverVersion.empty() ? std::nullopt : std::optional(report.serverVersion));
  out.append(",\"user\":");
  appendOptionalString(out, answers ? std::optional(answers->user) : std::nullopt);
  out.append(",\"database\":");
  appendOptionalString(out, answers ? std::optional(answers->database) : std::nullopt);
  out.append(",\"readOnly\":");
  appendOptionalBool(out, answers ? std::optional(answers->readOnly) : std::nullopt);
  out.append(",\"inRecovery\":");
  appendOptionalBool(out, answers ? std::optional(answers->inRecovery) : std::nullopt);
  out.append(",\"tls\":");
  appendOptionalBool(out, report.connected ? std::optional(report.tls) : std::nullopt);
  out.append(",\"connectMs\":");
  appendOptionalNumber(out, report.connectMs);
  out.append(",\"totalMs\":");
  appendOptionalNumber(out, report.totalMs);
  out.append(",\"error\":");
  appendOptionalString(out, report.error);
  out.append("}\n");
  if (!writeAll(STDOUT_FILENO, out.data(), out.size())) {
    fatal(std::string("Error writing result: ") + std::strerror(errno));
  }
}

}  // namespace

void testConnection() {
  const auto connectionString = readEnv("DB_URL");
  if (!connectionString) fatal("DB_URL environment variable is not set");
  const auto readOnlyValue = readEnv("DB_READ_ONLY");
  const bool readOnly = readOnlyValue && *readOnlyValue != "0";
  const auto timeout = connectTimeoutFromEnv();

  TestReport report;
  const auto start = Clock::now();
  const Opened opened = openConnection(std::string(*connectionString), timeout);
  if (opened.failure) {
    report.error = opened.failure->message;
    return writeReport(report);
  }
  PGconn* const connection = opened.connection.get();
  report.connected = true;
  report.connectMs = millisecondsSince(start);
  report.serverVersion = std::string(reported(connection, "server_version"));
  report.tls = PQsslInUse(connection) != 0;
  ServerAnswers answers;
  if (auto failure = askServer(connection, readOnly, answers)) {
    report.error = std::move(failure);
  } else {
    report.answers = answers;
  }
  report.totalMs = millisecondsSince(start);
  writeReport(report);
}
