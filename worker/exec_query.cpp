#include "exec_query.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env.h"
#include "fatal.h"
#include "json_writer.h"
#include "output.h"
#include "value_forms.h"

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string trimTrailingLineBreaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void writeDocument(const OutputBuffer& document) {
  if (!writeAll(STDOUT_FILENO, document.data(), document.size())) {
    fatal(std::string("Error writing result: ") + std::strerror(errno));
  }
}

void respondWithError(std::string_view message) {
  OutputBuffer document;
  document.append(R"({"columns":null,"rows":null,"error":)");
  appendJsonString(document, message);
  document.append("}\n");
  writeDocument(document);
}

// The server's primary message behind its severity ("ERROR: division by
// zero"), without libpq's LINE and caret context. Errors raised by libpq itself
// (a lost connection) have no fields and keep libpq's text.
std::string errorText(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (severity != nullptr && primary != nullptr) return std::string(severity) + ": " + primary;
  return trimTrailingLineBreaks(PQresultErrorMessage(result));
}

// Run-time parameters every connection gets: the value forms rely on UTF-8
// text, ISO dates and floats printed exactly.
constexpr const char* kClientEncoding = "UTF8";
constexpr const char* kServerOptions = "-c DateStyle=ISO,MDY -c extra_float_digits=2";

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
  std::string options = kServerOptions;
  for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    if (std::strcmp(option->keyword, "options") == 0) {
      options = std::string(option->val) + " " + kServerOptions;  // ours come last and win
    } else if (std::strcmp(option->keyword, "client_encoding") != 0) {
      keywords.push_back(option->keyword);
      values.push_back(option->val);
    }
  }
  keywords.insert(keywords.end(), {"client_encoding", "options", nullptr});
  values.insert(values.end(), {kClientEncoding, options.c_str(), nullptr});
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

// Data of a COPY in the query text is not for this worker: a COPY FROM STDIN
// is failed (the server then reports the error), a COPY TO STDOUT is read and
// dropped, and the statement counts as one without a result set.
void skipCopy(PGconn* connection, ExecStatusType status) {
  if (status == PGRES_COPY_IN) {
    PQputCopyEnd(connection, "COPY FROM STDIN is not supported");
    return;
  }
  char* data = nullptr;
  while (PQgetCopyData(connection, &data, 0) > 0) PQfreemem(data);
}

Result nextResult(PGconn* connection) {
  for (;;) {
    Result result(PQgetResult(connection), PQclear);
    if (!result) return result;
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COPY_IN && status != PGRES_COPY_OUT && status != PGRES_COPY_BOTH) return result;
    skipCopy(connection, status);
  }
}

bool hasRowDescription(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK;
}

bool isError(const PGresult* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR;
}

// Encodes rows straight into the document buffer as they arrive, so that the
// finished document is the only large copy of the result in memory.
class ResultDocument {
 public:
  ResultDocument() { document_.append(R"({"columns":)"); }

  // The first result with a row description: its columns, and how each row
  // object is written (keys sorted by their bytes; a later column of the same
  // name replaces an earlier one).
  void describe(const PGresult* result) {
    const int count = PQnfields(result);
    document_.push('[');
    for (int column = 0; column < count; ++column) {
      if (column > 0) document_.push(',');
      appendJsonString(document_, PQfname(result, column));
      forms_.push_back(valueFormFor(PQftype(result, column)));
    }
    document_.append(R"(],"rows":[)");
    std::vector<std::pair<std::string, int>> lastColumnOfName;
    for (int column = 0; column < count; ++column) lastColumnOfName.emplace_back(PQfname(result, column), column);
    std::stable_sort(lastColumnOfName.begin(), lastColumnOfName.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < lastColumnOfName.size(); ++i) {
      const bool replacedLater =
          i + 1 < lastColumnOfName.size() && lastColumnOfName[i + 1].first == lastColumnOfName[i].first;
      if (replacedLater) continue;
      OutputBuffer key;
      appendJsonString(key, lastColumnOfName[i].first);
      key.push(':');
      keys_.push_back({std::string(key.view()), lastColumnOfName[i].second});
    }
  }

  void appendRows(const PGresult* result) {
    const int rows = PQntuples(result);
    for (int row = 0; row < rows && !encodingError_; ++row) appendRow(result, row);
  }

  // No statement gave a result set.
  void describeNothing() { document_.append(R"([],"rows":[)"); }

  const std::optional<std::string>& encodingError() const { return encodingError_; }

  const OutputBuffer& finish() {
    document_.append(R"(],"error":null})");
    document_.push('\n');
    return document_;
  }

 private:
  void appendRow(const PGresult* result, int row) {
    if (rowCount_++ > 0) document_.push(',');
    document_.push('{');
    bool first = true;
    for (const Key& key : keys_) {
      if (!first) document_.push(',');
      first = false;
      document_.append(key.prefix);
      if (PQgetisnull(result, row, key.column)) {
        document_.append("null");
        continue;
      }
      const std::string_view text(PQgetvalue(result, row, key.column),
                                  static_cast<std::size_t>(PQgetlength(result, row, key.column)));
      if (auto error = appendJsonValue(document_, forms_[static_cast<std::size_t>(key.column)], text)) {
        // Keep reading: an error the server reports later still wins over this.
        encodingError_ = std::move(error);
        return;
      }
    }
    document_.push('}');
  }

  struct Key {
    std::string prefix;  // "name":
    int column;
  };
  OutputBuffer document_;
  std::vector<ValueForm> forms_;
  std::vector<Key> keys_;
  std::size_t rowCount_ = 0;
  std::optional<std::string> encodingError_;
};

// Reads the rows of the reported result set into the document until that set
// ends. Gives the server's error when the rows ended in one.
std::optional<std::string> processRows(PGconn* connection, Result first, ResultDocument& document) {
  document.describe(first.get());
  for (Result result = std::move(first); result; result = nextResult(connection)) {
    if (isError(result.get())) return errorText(result.get());
    document.appendRows(result.get());
    // In single-row mode a set ends with a result that carries no row of its own.
    if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) return std::nullopt;
  }
  return std::nullopt;
}

// Statements that give no result set run without being reported, but a
// failure among them ends the query. Returns the first result that has a row
// description (null at the end of the text), or the error text.
std::optional<std::string> skipCommands(PGconn* connection, Result& result) {
  for (result = nextResult(connection); result && !hasRowDescription(result.get()); result = nextResult(connection)) {
    if (isError(result.get())) return errorText(result.get());
  }
  return std::nullopt;
}

}  // namespace

void execQuery() {
  const auto connectionString = readEnv("DB_URL");
  if (!connectionString) fatal("DB_URL environment variable is not set");
  const auto sql = readInput("DB_QUERY");
  if (!sql) fatal("DB_QUERY environment variable is not set");

  std::string error;
  const Connection connection = openConnection(std::string(*connectionString), error);
  if (!connection) return respondWithError(error);
  PGconn* const conn = connection.get();
  // Simple query protocol: the text goes to the server once, unchanged, and may hold several statements.
  if (PQsendQuery(conn, sql->c_str()) == 0) {
    return respondWithError(trimTrailingLineBreaks(PQerrorMessage(conn)));
  }
  PQsetSingleRowMode(conn);

  ResultDocument document;
  Result result(nullptr, PQclear);
  if (auto failure = skipCommands(conn, result)) return respondWithError(*failure);
  if (!result) {
    document.describeNothing();
    return writeDocument(document.finish());
  }
  if (auto failure = processRows(conn, std::move(result), document)) return respondWithError(*failure);
  // Until the next result set begins, a failing statement still spoils the answer.
  if (auto failure = skipCommands(conn, result)) return respondWithError(*failure);
  if (document.encodingError()) fatal("Error marshalling to JSON: " + *document.encodingError());
  writeDocument(document.finish());

  // The rest of the text still runs; its rows and errors are read and dropped.
  while (nextResult(conn)) {
  }
}
