#include "exec_query.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cancel.h"
#include "connection.h"
#include "env.h"
#include "fatal.h"
#include "output.h"
#include "read_results.h"
#include "result_document.h"
#include "statement_guard.h"

namespace {

// Past this size a text on a connection that allows changes runs as sent
// rather than wait for the parser (some 75 ms of processor time per MB): its
// floats then print as the server's own extra_float_digits says.
constexpr std::size_t kLongestTextToWrap = 1024 * 1024;

// How the text runs. Nothing the worker sets may outlive the run: through a
// pooler in transaction mode the server connection goes to the next client
// once no transaction is open, so settings are made with SET LOCAL inside a
// transaction of the worker's, which also keeps that server connection for
// the whole run.
enum class RunForm {
  // BEGIN READ ONLY, the text, ROLLBACK: the guard holds on the server for the
  // whole run, and whatever the text SET is undone. The text was judged first.
  readOnly,
  // BEGIN, the text, COMMIT, for a text that allows changes and would run as
  // one transaction anyway (the simple protocol runs several statements as one).
  transaction,
  // The text alone, with nothing set: it opens or ends transactions itself, or
  // has statements that cannot run inside one (VACUUM, CREATE DATABASE, ...).
  asSent,
};

RunForm formFor(const std::string& sql, bool readOnly) {
  if (readOnly) return RunForm::readOnly;
  if (sql.size() <= kLongestTextToWrap && fitsInOneTransaction(sql)) return RunForm::transaction;
  return RunForm::asSent;
}

// Opens the worker's transaction with the settings the value forms read,
// whatever the database's own settings or a pooler between did to the
// startup parameters; extra_float_digits, which no pooler takes as one, is
// always set here, so that it ends with the run. A read-only one also lexes
// the text with standard conforming strings, as the guard read it, and takes
// its snapshot at once: after that no statement can make the transaction
// read-write.
std::optional<std::string> openRun(PGconn* connection, RunForm form) {
  if (form == RunForm::asSent) return std::nullopt;
  std::string statements = form == RunForm::readOnly ? "BEGIN READ ONLY" : "BEGIN";
  statements += "; SET LOCAL extra_float_digits = 2";
  if (reported(connection, "DateStyle") != kDateStyle) {
    statements += std::string("; SET LOCAL DateStyle = '") + kDateStyle + "'";
  }
  if (form == RunForm::readOnly) {
    if (reported(connection, "standard_conforming_strings") != "on") {
      statements += "; SET LOCAL standard_conforming_strings = on";
    }
    statements += "; SELECT";
  }
  return runOwn(connection, statements);
}

// Refuses to go on when a setting the value forms or the guard rely on is not
// what the server reports.
std::optional<std::string> checkSettings(PGconn* connection, RunForm form) {
  if (reported(connection, "DateStyle") != kDateStyle) {
    return "The server keeps DateStyle at \"" + std::string(reported(connection, "DateStyle")) + "\" instead of \"" +
           kDateStyle + "\", so its dates cannot be read exactly";
  }
  if (reported(connection, "client_encoding") != kClientEncoding) {
    return "The server keeps client_encoding at \"" + std::string(reported(connection, "client_encoding")) +
           "\" instead of UTF8";
  }
  if (form == RunForm::readOnly && reported(connection, "standard_conforming_strings") != "on") {
    return "The server keeps standard_conforming_strings off, so the text cannot be checked as the server reads it";
  }
  return std::nullopt;
}

// The front end asks for the line form; other callers get the one-line document.
std::unique_ptr<ResultDocument> makeDocument() {
  auto writeOut = [](std::string_view bytes) {
    if (!writeAll(STDOUT_FILENO, bytes.data(), bytes.size())) {
      fatal(std::string("Error writing result: ") + std::strerror(errno));
    }
  };
  const auto form = readEnv("RESULT_FORM");
  if (!form) return std::make_unique<ObjectDocument>(writeOut);
  if (*form == "lines") return std::make_unique<LineDocument>(writeOut);
  fatal("Invalid value for RESULT_FORM");
}

std::optional<std::size_t> readLimit(const char* name) {
  const auto text = readEnv(name);
  if (!text) return std::nullopt;
  std::size_t value = 0;
  const auto parsed = std::from_chars(text->data(), text->data() + text->size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != text->data() + text->size() || value == 0) {
    fatal(std::string("Invalid value for ") + name);
  }
  return value;
}

void finishDocument(ResultDocument& document, const ResultEnd& end) {
  if (auto encodingError = document.finish(end)) fatal("Error marshalling to JSON: " + *encodingError);
}

}  // namespace

void execQuery() {
  const auto connectionString = readEnv("DB_URL");
  if (!connectionString) fatal("DB_URL environment variable is not set");
  const auto sql = readInput("DB_QUERY");
  if (!sql) fatal("DB_QUERY environment variable is not set");
  const auto readOnlyValue = readEnv("DB_READ_ONLY");
  const bool readOnly = readOnlyValue && *readOnlyValue != "0";

  const std::unique_ptr<ResultDocument> document = makeDocument();
  const RowLimits limits{readLimit("ROW_LIMIT"), readLimit("BYTE_LIMIT")};

  // A read-only connection runs only what the guard reads as reading; the
  // server's read-only transaction below is the second line.
  if (readOnly) {
    if (const auto refusal = readOnlyRefusal(*sql)) {
      return finishDocument(*document, ResultEnd::failed(refusal->message()));
    }
  }
  const RunForm form = formFor(*sql, readOnly);

  const Opened opened = openConnection(std::string(*connectionString), connectTimeoutFromEnv());
  if (opened.failure) return finishDocument(*document, ResultEnd::notConnected(opened.failure->message));
  PGconn* const conn = opened.connection.get();
  cancelOnStopSignals(conn);
  if (auto failure = openRun(conn, form)) return finishDocument(*document, ResultEnd::failed(*failure));
  if (auto failure = checkSettings(conn, form)) return finishDocument(*document, ResultEnd::failed(*failure));
  // Simple query protocol: the text goes to the server once, unchanged, and may hold several statements.
  if (PQsendQuery(conn, sql->c_str()) == 0) {
    return finishDocument(*document, ResultEnd::failed(trimTrailingLineBreaks(PQerrorMessage(conn))));
  }
  PQsetSingleRowMode(conn);

  ReadEnd read = readResults(conn, *document, limits);
  ResultEnd& end = read.end;
  // After a cut the server was told to stop, and nothing more is read; the
  // connection's end rolls the worker's transaction back.
  if (end.cut) return finishDocument(*document, end);
  // The rest of the text runs before the last line, which then says how many
  // statements ran and whether one of them failed.
  if (!read.textFinished) drainResults(conn, end);
  // Changes are committed before the last line says the run is over, so that
  // the next run sees them; a failing COMMIT (a deferred constraint) is the
  // run's error. Ending the worker's transaction here also hands a pooled
  // server connection back as it was lent.
  if (form == RunForm::transaction && !end.error) {
    if (auto failure = runOwn(conn, "COMMIT")) end = ResultEnd::failed(*failure);
  } else if (form != RunForm::asSent) {
    runOwn(conn, "ROLLBACK");
  }
  finishDocument(*document, end);
}
