#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "output.h"
#include "value_forms.h"

// One column of the reported result set, as the row description gives it.
struct ResultColumn {
  std::string name;
  unsigned typeId = 0;
};

// One value as the server sent it; no value for SQL NULL.
using Cell = std::optional<std::string_view>;

// How a run ended, for the document's last words.
struct ResultEnd {
  std::optional<std::string> error;  // the server's or the connection's error text
  bool cut = false;                  // reading stopped at a limit; rows beyond it were not read
  std::string command;               // the command tag of a statement without rows ("UPDATE 3")
  bool connectFailed = false;        // the error is the connection's: no statement was sent
  std::size_t statements = 0;        // statements of the text that ran
  std::size_t resultSets = 0;        // how many of them gave a result set; the first is the one reported

  static ResultEnd notConnected(std::string error) {
    ResultEnd end = failed(std::move(error));
    end.connectFailed = true;
    return end;
  }

  static ResultEnd failed(std::string error) {
    ResultEnd end;
    end.error = std::move(error);
    return end;
  }
  static ResultEnd cutShort() {
    ResultEnd end;
    end.cut = true;
    return end;
  }
};

// Where finished bytes go (standard output in the worker, a string in tests).
using DocumentWriter = std::function<void(std::string_view)>;

// Encodes a result as the rows arrive, in one of two forms.
class ResultDocument {
 public:
  virtual ~ResultDocument() = default;
  // The reported result set's columns, before its first row.
  virtual void describe(std::span<const ResultColumn> columns) = 0;
  // One row, one cell per described column.
  virtual void appendRow(std::span<const Cell> cells) = 0;
  // Ends the document: for an error, whatever rows came are void. Gives the
  // encoder's error text, having written nothing more, when a value has no
  // form in this document.
  virtual std::optional<std::string> finish(const ResultEnd& end) = 0;
};

// The default form: one line, {"columns":[…],"rows":[{…},…],"error":null},
// each row an object keyed by column name (a later column of the same name
// replaces an earlier one). Held in memory until the end, since a later error
// replaces the whole document. A value that JSON cannot hold (NaN, infinities,
// years outside 0–9999) makes finish() give the encoder's error instead. A
// result cut at a limit adds "cut":true.
class ObjectDocument final : public ResultDocument {
 public:
  explicit ObjectDocument(DocumentWriter write);
  void describe(std::span<const ResultColumn> columns) override;
  void appendRow(std::span<const Cell> cells) override;
  std::optional<std::string> finish(const ResultEnd& end) override;

 private:
  struct Key {
    std::string prefix;  // "name":
    std::size_t column;
  };
  DocumentWriter write_;
  OutputBuffer document_;
  std::vector<ValueForm> forms_;
  std::vector<Key> keys_;
  std::size_t rowCount_ = 0;
  bool described_ = false;
  std::optional<std::string> encodingError_;
};

// The form the front end asks for: JSON lines that arrive as the rows do.
//   {"columns":["name","name"],"bigints":[2],"types":[25,25]}
//                                                  once, before any row; "types" holds
//                                                  each column's type id (pg_type.oid)
//   {"count":3,"values":[[1,2,3],["a",null,"c"]]}  batches of rows, column by column: one
//                                                  array of `count` values per column
//   {"error":null,"cut":false,"command":null}      last; an error text voids the rows sent;
//                                                  "command" is the tag of a text without rows;
//                                                  "connectFailed":true follows when the
//                                                  connection could not be opened, and
//                                                  "statements":3,"resultSets":2 when more
//                                                  than one statement gave a result set
// A failure before the columns gives the last line alone. Bigint (int8) values
// come as JSON strings holding their digits, listed by column index in
// "bigints", so that a reader can make them exact without a guess. Values JSON
// cannot hold (NaN, infinities, years outside 0–9999) come as the server's text,
// and so do bytea values (hex, "\xdeadbeef"). Column by column, a reader
// builds a handful of arrays per batch rather than one per row.
class LineDocument final : public ResultDocument {
 public:
  // The first batch goes out at `firstBatchRows`, so a screen fills early;
  // later ones grow from `firstBatchBytes` to `largestBatchBytes`, each twice
  // the last, and a batch older than `maxBatchAge` goes out with the next row.
  struct Batching {
    std::size_t firstBatchRows = 100;
    std::size_t firstBatchBytes = 256 * 1024;
    std::size_t largestBatchBytes = 4 * 1024 * 1024;
    std::chrono::milliseconds maxBatchAge{100};
  };

  explicit LineDocument(DocumentWriter write) : LineDocument(std::move(write), Batching{}) {}
  LineDocument(DocumentWriter write, Batching batching);
  void describe(std::span<const ResultColumn> columns) override;
  void appendRow(std::span<const Cell> cells) override;
  std::optional<std::string> finish(const ResultEnd& end) override;

 private:
  void flush();
  void clearBatch();

  DocumentWriter write_;
  Batching batching_;
  // The batch's values so far, one text per column, and their total size.
  std::deque<OutputBuffer> columnTexts_;  // a deque: buffers do not move
  std::size_t batchBytes_ = 0;
  OutputBuffer batch_;
  std::vector<ValueForm> forms_;
  std::vector<bool> bigint_;
  std::size_t rowsInBatch_ = 0;
  std::size_t batchesSent_ = 0;
  std::size_t batchTarget_ = 0;
  std::chrono::steady_clock::time_point batchStart_;
  bool described_ = false;
};
