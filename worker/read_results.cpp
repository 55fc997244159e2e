#include "read_results.h"

#include <memory>
#include <string>
#include <vector>

#include "connection.h"

namespace {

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

// Statements that give no result set run without being reported, but a
// failure among them ends the query. Leaves in `result` the first result that
// has a row description (null at the end of the text); keeps the command tag
// of the last statement run.
std::optional<std::string> skipCommands(PGconn* connection, Result& result, ResultEnd& end) {
  for (result = nextResult(connection); result && !hasRowDescription(result.get()); result = nextResult(connection)) {
    if (isError(result.get())) return errorText(result.get());
    ++end.statements;
    const char* tag = PQcmdStatus(result.get());
    if (tag != nullptr && *tag != '\0') end.command = tag;
  }
  return std::nullopt;
}

// The server stops the running statement; its remaining rows are never read.
void cancelStatement(PGconn* connection) {
  std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> cancel(PQgetCancel(connection), PQfreeCancel);
  char error[256];
  if (cancel) PQcancel(cancel.get(), error, sizeof error);
}

class RowReader {
 public:
  RowReader(ResultDocument& document, const RowLimits& limits) : document_(document), limits_(limits) {}

  void describe(const PGresult* result) {
    const int count = PQnfields(result);
    std::vector<ResultColumn> columns;
    for (int column = 0; column < count; ++column) {
      columns.push_back({PQfname(result, column), static_cast<unsigned>(PQftype(result, column))});
    }
    cells_.resize(columns.size());
    document_.describe(columns);
  }

  // False when a limit is reached before all of the result's rows are in.
  bool append(const PGresult* result) {
    const int rows = PQntuples(result);
    const int columns = static_cast<int>(cells_.size());
    for (int row = 0; row < rows; ++row) {
      if (limits_.rows && rowCount_ >= *limits_.rows) return false;
      std::size_t rowBytes = 0;
      for (int column = 0; column < columns; ++column) {
        if (PQgetisnull(result, row, column)) {
          cells_[static_cast<std::size_t>(column)].reset();
          continue;
        }
        const auto length = static_cast<std::size_t>(PQgetlength(result, row, column));
        cells_[static_cast<std::size_t>(column)].emplace(PQgetvalue(result, row, column), length);
        rowBytes += length;
      }
      // The first row is always shown, however wide.
      if (limits_.bytes && rowCount_ > 0 && bytes_ + rowBytes > *limits_.bytes) return false;
      bytes_ += rowBytes;
      ++rowCount_;
      document_.appendRow(cells_);
    }
    return true;
  }

 private:
  ResultDocument& document_;
  const RowLimits& limits_;
  std::vector<Cell> cells_;
  std::size_t rowCount_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

// The server's primary message behind its severity ("ERROR: division by
// zero"), without libpq's LINE and caret context. Errors raised by libpq itself
// (a lost connection) have no fields and keep libpq's text.
std::string errorText(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (severity != nullptr && primary != nullptr) return std::string(severity) + ": " + primary;
  return trimTrailingLineBreaks(PQresultErrorMessage(result));
}

ReadEnd readResults(PGconn* connection, ResultDocument& document, const RowLimits& limits) {
  ResultEnd end;
  Result result(nullptr, PQclear);
  if (auto failure = skipCommands(connection, result, end)) return {ResultEnd::failed(*failure)};
  if (!result) return {end, true};
  end.command.clear();
  ++end.statements;
  ++end.resultSets;
  RowReader reader(document, limits);
  reader.describe(result.get());
  for (; result; result = nextResult(connection)) {
    if (isError(result.get())) return {ResultEnd::failed(errorText(result.get()))};
    if (!reader.append(result.get())) {
      cancelStatement(connection);
      return {ResultEnd::cutShort()};
    }
    // In single-row mode a set ends with a result that carries no row of its own.
    if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) break;
  }
  // Until the next result set begins, a failing statement still spoils the answer.
  const std::string command = end.command;
  if (auto failure = skipCommands(connection, result, end)) return {ResultEnd::failed(*failure)};
  end.command = command;
  if (!result) return {end, true};
  // The next result set has begun: it counts when it ends.
  if (PQresultStatus(result.get()) == PGRES_TUPLES_OK) {
    ++end.statements;
    ++end.resultSets;
  }
  return {end, false};
}

void drainResults(PGconn* connection, ResultEnd& end) {
  for (Result result = nextResult(connection); result; result = nextResult(connection)) {
    if (end.error) continue;
    const ExecStatusType status = PQresultStatus(result.get());
    if (isError(result.get())) {
      end.error = errorText(result.get());
    } else if (status == PGRES_TUPLES_OK) {
      // In single-row mode a set ends with a result that carries no row of its own.
      ++end.statements;
      ++end.resultSets;
    } else if (status == PGRES_COMMAND_OK) {
      ++end.statements;
    }
  }
}
