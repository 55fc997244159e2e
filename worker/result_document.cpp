#include "result_document.h"

#include <algorithm>
#include <utility>

#include "json_writer.h"

namespace {

void appendColumnNames(OutputBuffer& out, std::span<const ResultColumn> columns) {
  out.push('[');
  for (std::size_t column = 0; column < columns.size(); ++column) {
    if (column > 0) out.push(',');
    appendJsonString(out, columns[column].name);
  }
  out.push(']');
}

}  // namespace

ObjectDocument::ObjectDocument(DocumentWriter write) : write_(std::move(write)) {
  document_.append(R"({"columns":)");
}

// Each row object's keys are sorted by their bytes; a later column of the same
// name replaces an earlier one.
void ObjectDocument::describe(std::span<const ResultColumn> columns) {
  described_ = true;
  appendColumnNames(document_, columns);
  document_.append(R"(,"rows":[)");
  std::vector<std::pair<std::string_view, std::size_t>> lastColumnOfName;
  for (std::size_t column = 0; column < columns.size(); ++column) {
    forms_.push_back(valueFormFor(columns[column].typeId));
    lastColumnOfName.emplace_back(columns[column].name, column);
  }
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

void ObjectDocument::appendRow(std::span<const Cell> cells) {
  // After a value without a JSON form the document is never written; the rest
  // is still read, as an error the server reports later wins over it.
  if (encodingError_) return;
  if (rowCount_++ > 0) document_.push(',');
  document_.push('{');
  bool first = true;
  for (const Key& key : keys_) {
    if (!first) document_.push(',');
    first = false;
    document_.append(key.prefix);
    const Cell& cell = cells[key.column];
    if (!cell) {
      document_.append("null");
      continue;
    }
    if (auto error = appendJsonValue(document_, forms_[key.column], *cell)) {
      encodingError_ = std::move(error);
      return;
    }
  }
  document_.push('}');
}

std::optional<std::string> ObjectDocument::finish(const ResultEnd& end) {
  if (end.error) {
    OutputBuffer failure;
    failure.append(R"({"columns":null,"rows":null,"error":)");
    appendJsonString(failure, *end.error);
    failure.append("}\n");
    write_(failure.view());
    return std::nullopt;
  }
  if (encodingError_) return encodingError_;
  if (!described_) document_.append(R"([],"rows":[)");
  document_.append(R"(],"error":null)");
  if (end.cut) document_.append(R"(,"cut":true)");
  document_.append("}\n");
  write_(document_.view());
  return std::nullopt;
}

LineDocument::LineDocument(DocumentWriter write, Batching batching)
    : write_(std::move(write)), batching_(batching), batchTarget_(batching.firstBatchBytes) {}

void LineDocument::describe(std::span<const ResultColumn> columns) {
  described_ = true;
  OutputBuffer head;
  head.append(R"({"columns":)");
  appendColumnNames(head, columns);
  head.append(R"(,"bigints":[)");
  bool first = true;
  for (std::size_t column = 0; column < columns.size(); ++column) {
    const unsigned typeId = columns[column].typeId;
    // The page shows bytes as the server writes them ("\x6869"): decoded,
    // bytes that are no UTF-8 could not be told apart again.
    forms_.push_back(typeId == pg_type::kBytea ? ValueForm::ServerText : valueFormFor(typeId));
    columnTexts_.emplace_back();
    bigint_.push_back(typeId == pg_type::kInt8);
    if (!bigint_.back()) continue;
    if (!first) head.push(',');
    first = false;
    head.append(std::to_string(column));
  }
  head.append(R"(],"types":[)");
  for (std::size_t column = 0; column < columns.size(); ++column) {
    if (column > 0) head.push(',');
    head.append(std::to_string(columns[column].typeId));
  }
  head.append("]}\n");
  write_(head.view());
  batchStart_ = std::chrono::steady_clock::now();
}

void LineDocument::appendRow(std::span<const Cell> cells) {
  for (std::size_t column = 0; column < cells.size(); ++column) {
    OutputBuffer& text = columnTexts_[column];
    const std::size_t before = text.size();
    if (rowsInBatch_ > 0) text.push(',');
    const Cell& cell = cells[column];
    if (!cell) {
      text.append("null");
    } else if (bigint_[column]) {
      text.push('"');
      text.append(*cell);  // digits and a sign: nothing to escape
      text.push('"');
    } else if (appendJsonValue(text, forms_[column], *cell)) {
      appendJsonString(text, *cell);  // no JSON form: the server's own text
    }
    batchBytes_ += text.size() - before;
  }
  ++rowsInBatch_;
  const bool full = batchesSent_ == 0 ? rowsInBatch_ >= batching_.firstBatchRows : batchBytes_ >= batchTarget_;
  const bool stale = std::chrono::steady_clock::now() - batchStart_ >= batching_.maxBatchAge;
  if (full || stale) flush();
}

void LineDocument::flush() {
  if (rowsInBatch_ == 0) return;
  batch_.append(R"({"count":)");
  batch_.append(std::to_string(rowsInBatch_));
  batch_.append(R"(,"values":[)");
  for (std::size_t column = 0; column < columnTexts_.size(); ++column) {
    if (column > 0) batch_.push(',');
    batch_.push('[');
    batch_.append(columnTexts_[column].view());
    batch_.push(']');
    columnTexts_[column].clear();
  }
  batch_.append("]}\n");
  write_(batch_.view());
  batch_.clear();
  rowsInBatch_ = 0;
  batchBytes_ = 0;
  if (batchesSent_++ > 0) batchTarget_ = std::min(batchTarget_ * 2, batching_.largestBatchBytes);
  batchStart_ = std::chrono::steady_clock::now();
}

void LineDocument::clearBatch() {
  for (auto& text : columnTexts_) text.clear();
  rowsInBatch_ = 0;
  batchBytes_ = 0;
}

std::optional<std::string> LineDocument::finish(const ResultEnd& end) {
  if (end.error) clearBatch();
  flush();
  OutputBuffer last;
  last.append(R"({"error":)");
  if (end.error) {
    appendJsonString(last, *end.error);
  } else {
    last.append("null");
  }
  last.append(end.cut ? R"(,"cut":true)" : R"(,"cut":false)");
  last.append(R"(,"command":)");
  if (!described_ && !end.error && !end.command.empty()) {
    appendJsonString(last, end.command);
  } else {
    last.append("null");
  }
  if (end.connectFailed) last.append(R"(,"connectFailed":true)");
  if (!end.error && end.resultSets > 1) {
    last.append(R"(,"statements":)");
    last.append(std::to_string(end.statements));
    last.append(R"(,"resultSets":)");
    last.append(std::to_string(end.resultSets));
  }
  last.append("}\n");
  write_(last.view());
  return std::nullopt;
}
