#include "check_query.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cancel.h"
#include "connection.h"
#include "env.h"
#include "fatal.h"
#include "json_writer.h"
#include "output.h"
#include "query_plan.h"
#include "read_results.h"
#include "statement_guard.h"

namespace {

// Planning a large join can take a while; a check that takes longer than this
// is given up rather than hold the user's query back.
constexpr const char* kPlanTimeout = "5s";
// Shorter, so that a plan kept waiting by another session's lock says so.
constexpr const char* kLockTimeout = "3s";

constexpr std::string_view kExplain = "EXPLAIN (FORMAT JSON, VERBOSE) ";

struct CheckError {
  std::string message;
  std::string code;
  std::string detail;
  std::string hint;
  std::optional<TextPosition> position;
};

struct TableScan {
  std::string relation;
  double rows = 0;
};

struct StatementCheck {
  StatementInfo info;
  std::string checked = "parsed";
  std::optional<std::size_t> dependsOn;
  std::optional<PlanSummary> plan;
  std::vector<TableScan> scans;
  std::optional<CheckError> error;
};

// ---- The document ----------------------------------------------------------

void appendNumber(OutputBuffer& out, double value) {
  if (!std::isfinite(value)) return out.append("null");
  char digits[32];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(written.ptr - digits));
}

void appendOptionalText(OutputBuffer& out, const std::string& text) {
  if (text.empty()) return out.append("null");
  appendJsonString(out, text);
}

void appendPosition(OutputBuffer& out, const std::optional<TextPosition>& position) {
  if (!position) return out.append("null");
  out.append("{\"offset\":" + std::to_string(position->offset) + ",\"line\":" + std::to_string(position->line) +
             ",\"column\":" + std::to_string(position->column) + "}");
}

void appendStatement(OutputBuffer& out, const StatementCheck& check) {
  out.append("{\"start\":" + std::to_string(check.info.start) + ",\"end\":" + std::to_string(check.info.end) +
             ",\"kind\":");
  appendJsonString(out, check.info.kind);
  out.append(check.info.changes ? ",\"changes\":true" : ",\"changes\":false");
  out.append(",\"checked\":\"" + check.checked + "\",\"dependsOn\":");
  out.append(check.dependsOn ? std::to_string(*check.dependsOn) : "null");
  out.append(",\"rows\":");
  check.plan ? appendNumber(out, check.plan->rows) : out.append("null");
  out.append(",\"cost\":");
  check.plan ? appendNumber(out, check.plan->cost) : out.append("null");
  out.append(",\"modifies\":[");
  if (check.plan) {
    for (std::size_t i = 0; i < check.plan->modifies.size(); ++i) {
      const PlannedChange& change = check.plan->modifies[i];
      if (i > 0) out.push(',');
      out.append("{\"operation\":");
      appendJsonString(out, change.operation);
      out.append(",\"relation\":");
      appendJsonString(out, change.relation);
      out.append(",\"rows\":");
      appendNumber(out, change.rows);
      out.push('}');
    }
  }
  out.append("],\"seqScans\":[");
  for (std::size_t i = 0; i < check.scans.size(); ++i) {
    if (i > 0) out.push(',');
    out.append("{\"relation\":");
    appendJsonString(out, check.scans[i].relation);
    out.append(",\"rows\":");
    appendNumber(out, check.scans[i].rows);
    out.push('}');
  }
  out.append("],\"plan\":");
  out.append(check.plan ? std::string_view(check.plan->plan) : "null");
  out.append(",\"error\":");
  if (!check.error) {
    out.append("null");
  } else {
    out.append("{\"message\":");
    appendJsonString(out, check.error->message);
    out.append(",\"code\":");
    appendOptionalText(out, check.error->code);
    out.append(",\"detail\":");
    appendOptionalText(out, check.error->detail);
    out.append(",\"hint\":");
    appendOptionalText(out, check.error->hint);
    out.append(",\"position\":");
    appendPosition(out, check.error->position);
    out.push('}');
  }
  out.push('}');
}

struct TextError {
  std::string message;
  const char* source;  // "parser", "connection" or "server"
  std::optional<TextPosition> position;
};

void printDocument(const std::vector<StatementCheck>& checks, const std::optional<TextError>& error) {
  OutputBuffer out;
  out.append("{\"statements\":[");
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (i > 0) out.push(',');
    appendStatement(out, checks[i]);
  }
  out.append("],\"error\":");
  if (!error) {
    out.append("null");
  } else {
    out.append("{\"message\":");
    appendJsonString(out, error->message);
    out.append(",\"source\":\"" + std::string(error->source) + "\",\"position\":");
    appendPosition(out, error->position);
    out.push('}');
  }
  const bool connectFailed = error && std::string_view(error->source) == "connection";
  out.append(connectFailed ? ",\"connectFailed\":true}\n" : ",\"connectFailed\":false}\n");
  if (!writeAll(STDOUT_FILENO, out.data(), out.size())) {
    fatal(std::string("Error writing result: ") + std::strerror(errno));
  }
}

// ---- Asking the server -----------------------------------------------------

std::string field(const PGresult* result, int code) {
  const char* value = PQresultErrorField(result, code);
  return value != nullptr ? value : "";
}

// The server's position counts characters of the EXPLAIN it was sent; the
// user's counts them in the whole text.
std::optional<TextPosition> positionInText(std::string_view text, const StatementInfo& info,
                                           const std::string& serverPosition) {
  std::size_t sent = 0;
  const auto parsed = std::from_chars(serverPosition.data(), serverPosition.data() + serverPosition.size(), sent);
  if (parsed.ec != std::errc() || sent <= kExplain.size()) return std::nullopt;
  const std::string_view statement = text.substr(info.start, info.end - info.start);
  return positionOfByte(text, info.start + byteOfCharacter(statement, sent - kExplain.size()));
}

CheckError checkError(const PGresult* result, std::string_view text, const StatementInfo& info) {
  return CheckError{errorText(result), field(result, PG_DIAG_SQLSTATE), field(result, PG_DIAG_MESSAGE_DETAIL),
                    field(result, PG_DIAG_MESSAGE_HINT),
                    positionInText(text, info, field(result, PG_DIAG_STATEMENT_POSITION))};
}

// Timeouts and cancels say nothing about the statement itself.
bool isGivingUp(const std::string& code) { return code == "57014" || code == "55P03"; }

// The table's size as the planner knows it; the scan's own estimate for a
// table never analysed (reltuples -1) or when the catalogue cannot say.
double tableRows(PGconn* connection, const PlannedScan& scan) {
  std::string relation;
  for (const std::string* part : {&scan.schema, &scan.table}) {
    if (part->empty()) continue;
    char* quoted = PQescapeIdentifier(connection, part->c_str(), part->size());
    if (quoted == nullptr) return scan.rows;
    if (!relation.empty()) relation += '.';
    relation += quoted;
    PQfreemem(quoted);
  }
  const char* values[] = {relation.c_str()};
  const Result result(PQexecParams(connection, "SELECT reltuples::float8 FROM pg_class WHERE oid = to_regclass($1)",
                                   1, nullptr, values, nullptr, nullptr, 0),
                      PQclear);
  if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
    // The failed read aborted the transaction; the next statement's plan needs it back.
    runOwn(connection, "ROLLBACK TO SAVEPOINT statement_check");
    return scan.rows;
  }
  if (PQntuples(result.get()) != 1) return scan.rows;
  const double rows = std::strtod(PQgetvalue(result.get(), 0, 0), nullptr);
  return rows >= 0 ? std::max(rows, scan.rows) : scan.rows;
}

// Plans one statement. The extended protocol takes a single statement, so
// nothing of the text beyond this one statement could ever run.
void planStatement(PGconn* connection, std::string_view text, StatementCheck& check) {
  std::string explain(kExplain);
  explain.append(text.substr(check.info.start, check.info.end - check.info.start));
  const Result result(PQexecParams(connection, explain.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0), PQclear);
  if (result && PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) == 1) {
    check.plan = readPlan(PQgetvalue(result.get(), 0, 0));
    if (!check.plan) {
      check.checked = "unchecked";
      check.error = CheckError{"The server's plan could not be read", "", "", "", std::nullopt};
      return;
    }
    check.checked = "planned";
    for (const PlannedScan& scan : check.plan->seqScans) {
      check.scans.push_back({scan.schema.empty() ? scan.table : scan.schema + "." + scan.table,
                             tableRows(connection, scan)});
    }
    return;
  }
  if (!result) {
    check.checked = "unchecked";
    check.error = CheckError{trimTrailingLineBreaks(PQerrorMessage(connection)), "", "", "", std::nullopt};
    return;
  }
  check.error = checkError(result.get(), text, check.info);
  check.checked = isGivingUp(check.error->code) ? "unchecked" : "refused";
  // The failed EXPLAIN aborted the transaction; the savepoint lets the next one plan.
  if (auto failure = runOwn(connection, "ROLLBACK TO SAVEPOINT statement_check")) {
    check.error->message += " (" + *failure + ")";
  }
}

// Opens the check's transaction: read-only, with timeouts that end with it,
// and the text lexed as the parser read it (standard conforming strings).
std::optional<std::string> openCheck(PGconn* connection) {
  std::string statements = "BEGIN READ ONLY; SET LOCAL statement_timeout = '";
  statements += kPlanTimeout;
  statements += "'; SET LOCAL lock_timeout = '";
  statements += kLockTimeout;
  statements += "'";
  if (reported(connection, "standard_conforming_strings") != "on") {
    statements += "; SET LOCAL standard_conforming_strings = on";
  }
  statements += "; SAVEPOINT statement_check";
  if (auto failure = runOwn(connection, statements)) return failure;
  if (reported(connection, "standard_conforming_strings") != "on") {
    return "The server keeps standard_conforming_strings off, so the text cannot be checked as the server reads it";
  }
  return std::nullopt;
}

// Which statements the server is asked to plan: those EXPLAIN takes, up to
// the first statement that may change what the later ones mean.
void markDependencies(std::vector<StatementCheck>& checks) {
  std::optional<std::size_t> shaping;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (shaping) {
      checks[i].checked = "depends";
      checks[i].dependsOn = *shaping;
    } else if (checks[i].info.explainable) {
      checks[i].checked = "unchecked";  // until the server has planned it
    }
    if (!shaping && checks[i].info.shapesLater) shaping = i + 1;
  }
}

bool anyToPlan(const std::vector<StatementCheck>& checks) {
  for (const auto& check : checks) {
    if (check.checked == "unchecked") return true;
  }
  return false;
}

}  // namespace

void checkQuery() {
  const auto connectionString = readEnv("DB_URL");
  if (!connectionString) fatal("DB_URL environment variable is not set");
  const auto input = readInput("DB_QUERY");
  if (!input) fatal("DB_QUERY environment variable is not set");
  const auto timeout = connectTimeoutFromEnv();
  // The server reads the text up to its first NUL, as the parser does.
  const std::string_view text = std::string_view(*input).substr(0, input->find('\0'));

  StatementSplit split = splitStatements(text);
  if (split.error) {
    return printDocument({}, TextError{"ERROR: " + split.error->message, "parser",
                                       positionOfByte(text, split.error->byte)});
  }
  std::vector<StatementCheck> checks;
  for (StatementInfo& info : split.statements) {
    checks.emplace_back();
    checks.back().info = std::move(info);
  }
  markDependencies(checks);
  if (!anyToPlan(checks)) return printDocument(checks, std::nullopt);

  const Opened opened = openConnection(std::string(*connectionString), timeout);
  if (opened.failure) return printDocument(checks, TextError{opened.failure->message, "connection", std::nullopt});
  PGconn* const connection = opened.connection.get();
  cancelOnStopSignals(connection);
  if (auto failure = openCheck(connection)) return printDocument(checks, TextError{*failure, "server", std::nullopt});
  for (StatementCheck& check : checks) {
    if (check.checked != "unchecked") continue;
    planStatement(connection, text, check);
    if (PQstatus(connection) != CONNECTION_OK) {
      return printDocument(checks, TextError{trimTrailingLineBreaks(PQerrorMessage(connection)), "server",
                                             std::nullopt});
    }
  }
  // Ending the transaction here hands a pooled server connection back as it was lent.
  std::optional<std::string> endFailure = runOwn(connection, "ROLLBACK");
  printDocument(checks, endFailure ? std::optional<TextError>(TextError{*endFailure, "server", std::nullopt})
                                   : std::nullopt);
}
