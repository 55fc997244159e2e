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
#include "env.h"
#include "fatal.h"
#include "output.h"
#include "read_results.h"
#include "result_document.h"

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string trimTrailingLineBreaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Run-time parameters every connection gets: the value forms rely on UTF-8
// text, ISO dates and floats printed exactly. Poolers refuse the startup
// packet's `options`, so client_encoding and DateStyle travel as startup
// parameters of their own (PgBouncer knows both) and extra_float_digits, which
// no pooler takes there, is set once connected.
constexpr const char* kClientEncoding = "UTF8";
constexpr const char* kDateStyle = "ISO, MDY";

Connection openConnection(const std::string& connectionString, std::string& error) {
  Connection none(nullptr, PQfinish);
  char* parseError = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
      PQconninfoParse(connectionString.c_str(), &parseError), PQconninfoFree);
  if (!parsed) {
    error = parseError != nullptr ? trimTrailingLineBreaks(parseError) : "out of memory";
    PQfreemem(parseError);
    return none;
  }
  std::vector<const char*> keywords, values;
  for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr || std::strcmp(option->keyword, "client_encoding") == 0) continue;
    keywords.push_back(option->keyword);
    values.push_back(option->val);
  }
  keywords.insert(keywords.end(), {"client_encoding", nullptr});
  values.insert(values.end(), {kClientEncoding, nullptr});
  // libpq sends PGDATESTYLE as the startup parameter "datestyle".
  setenv("PGDATESTYLE", kDateStyle, 1);
  Connection connection(PQconnectdbParams(keywords.data(), values.data(), 0), PQfinish);
  if (!connection) {
    error = "out of memory";
    return none;
  }
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    error = trimTrailingLineBreaks(PQerrorMessage(connection.get()));
    return none;
  }
  // libpq prints server notices ("table ... does not exist, skipping") to
  // standard error by default; that stream is for the fatal line alone.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  return connection;
}

std::optional<std::string> runSetup(PGconn* connection, const std::string& statements) {
  const Result result(PQexec(connection, statements.c_str()), PQclear);
  if (!result) return trimTrailingLineBreaks(PQerrorMessage(connection));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return errorText(result.get());
  return std::nullopt;
}

// What the server reports for a parameter; empty when it reports nothing.
std::string_view reported(PGconn* connection, const char* name) {
  const char* value = PQparameterStatus(connection, name);
  return value != nullptr ? value : "";
}

// Makes the session print what the value forms read, whatever the database's
// own settings or a pooler between did to the startup parameters, and makes it
// read-only when asked. Refuses to go on when a setting cannot be made right.
std::optional<std::string> prepareSession(PGconn* connection, bool readOnly) {
  std::string statements = "SET extra_float_digits = 2";
  if (readOnly) statements += "; SET default_transaction_read_only = on";
  if (reported(connection, "DateStyle") != kDateStyle) {
    statements += std::string("; SET DateStyle = '") + kDateStyle + "'";
  }
  if (auto failure = runSetup(connection, statements)) return failure;
  if (reported(connection, "DateStyle") != kDateStyle) {
    return "The server keeps DateStyle at \"" + std::string(reported(connection, "DateStyle")) + "\" instead of \"" +
           kDateStyle + "\", so its dates cannot be read exactly";
  }
  if (reported(connection, "client_encoding") != kClientEncoding) {
    return "The server keeps client_encoding at \"" + std::string(reported(connection, "client_encoding")) +
           "\" instead of UTF8";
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
  const auto readOnly = readEnv("DB_READ_ONLY");

  const std::unique_ptr<ResultDocument> document = makeDocument();
  const RowLimits limits{readLimit("ROW_LIMIT"), readLimit("BYTE_LIMIT")};

  std::string error;
  const Connection connection = openConnection(std::string(*connectionString), error);
  if (!connection) return finishDocument(*document, ResultEnd::failed(error));
  PGconn* const conn = connection.get();
  cancelOnStopSignals(conn);
  if (auto failure = prepareSession(conn, readOnly && *readOnly != "0")) return finishDocument(*document, ResultEnd::failed(*failure));
  // Simple query protocol: the text goes to the server once, unchanged, and may hold several statements.
  if (PQsendQuery(conn, sql->c_str()) == 0) {
    return finishDocument(*document, ResultEnd::failed(trimTrailingLineBreaks(PQerrorMessage(conn))));
  }
  PQsetSingleRowMode(conn);

  const ResultEnd end = readResults(conn, *document, limits);
  finishDocument(*document, end);
  // The rest of the text still runs; its rows and errors are read and dropped.
  // After a cut the server was told to stop, and nothing more is read.
  if (!end.cut && !end.error) drainResults(conn);
}
