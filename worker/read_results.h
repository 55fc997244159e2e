#pragma once

#include <libpq-fe.h>

#include <cstddef>
#include <optional>
#include <string>

#include "result_document.h"

// Where reading rows stops: after `rows` rows, or before the row that would
// take the cell texts read past `bytes`. No limit when absent.
struct RowLimits {
  std::optional<std::size_t> rows;
  std::optional<std::size_t> bytes;
};

// How reading a text's results ended.
struct ReadEnd {
  ResultEnd end;
  bool textFinished = false;  // every result of the text was read: none of its statements is still to come
};

// Reads the results of the text sent on `connection` (in single-row mode) up
// to the end of the reported result set, feeding its columns and rows to
// `document`: the first result with a row description is reported; a failure
// of any statement up to the next result set is the run's error. At a limit it
// asks the server to cancel the statement and reads no further. Counts the
// statements run so far in `end.statements` and `end.resultSets`.
ReadEnd readResults(PGconn* connection, ResultDocument& document, const RowLimits& limits);

// The server's primary message behind its severity ("ERROR: division by
// zero"); libpq's own text for errors that have no fields.
std::string errorText(const PGresult* result);

// Reads and drops what the rest of the text gives, adding the statements
// that ran and the result sets they gave to `end`; the first failure among
// them becomes the run's error, since the text as a whole then failed.
void drainResults(PGconn* connection, ResultEnd& end);
