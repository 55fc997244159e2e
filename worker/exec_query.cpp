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

#include "env.h"
#include "fatal.h"
#include "output.h"
#include "read_results.h"
#include "result_document.h"

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

std::string trimTrailingLineBreaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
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

  const std::unique_ptr<ResultDocument> document = makeDocument();
  const RowLimits limits{readLimit("ROW_LIMIT"), readLimit("BYTE_LIMIT")};

  std::string error;
  const Connection connection = openConnection(std::string(*connectionString), error);
  if (!connection) return finishDocument(*document, ResultEnd::failed(error));
  PGconn* const conn = connection.get();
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
