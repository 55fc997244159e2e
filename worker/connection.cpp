#include "connection.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "env.h"
#include "fatal.h"
#include "read_results.h"

namespace {

// A dead peer (a cable pulled, a host gone) is noticed within about half a
// minute instead of the system's two hours.
constexpr std::pair<const char*, const char*> kKeepalives[] = {
    {"keepalives", "1"},
    {"keepalives_idle", "15"},
    {"keepalives_interval", "5"},
    {"keepalives_count", "3"},
};

// A keyword's value in a parsed connection string; empty when not set.
std::string valueIn(const PQconninfoOption* options, const char* keyword) {
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, keyword) == 0) return option->val != nullptr ? option->val : "";
  }
  return "";
}

// libpq's text for a timeout names neither the wait nor what to do; the host
// and port are those of the last address tried.
std::string timeoutMessage(PGconn* connection, const std::string& timeoutText) {
  const char* host = PQhost(connection);
  const char* port = PQport(connection);
  std::string where = host != nullptr && *host != '\0' ? host : "localhost";
  if (port != nullptr && *port != '\0') where += std::string(":") + port;
  return "The server at " + where + " did not answer within " + timeoutText + " s";
}

}  // namespace

std::string trimTrailingLineBreaks(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::chrono::seconds connectTimeoutFromEnv() {
  const auto text = readEnv("CONNECT_TIMEOUT");
  if (!text) return kDefaultConnectTimeout;
  int seconds = 0;
  const auto parsed = std::from_chars(text->data(), text->data() + text->size(), seconds);
  if (parsed.ec != std::errc() || parsed.ptr != text->data() + text->size() || seconds < 2 || seconds > 3600) {
    fatal("Invalid value for CONNECT_TIMEOUT");
  }
  return std::chrono::seconds(seconds);
}

Opened openConnection(const std::string& connectionString, std::chrono::seconds timeout) {
  Opened opened;
  char* parseError = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(
      PQconninfoParse(connectionString.c_str(), &parseError), PQconninfoFree);
  if (!parsed) {
    opened.failure = ConnectFailure{parseError != nullptr ? trimTrailingLineBreaks(parseError) : "out of memory"};
    PQfreemem(parseError);
    return opened;
  }
  std::vector<const char*> keywords, values;
  for (const PQconninfoOption* option = parsed.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr || std::strcmp(option->keyword, "client_encoding") == 0) continue;
    keywords.push_back(option->keyword);
    values.push_back(option->val);
  }
  // What the connection string sets itself stands; the rest is the worker's.
  const std::string ownTimeout = valueIn(parsed.get(), "connect_timeout");
  const std::string timeoutText = ownTimeout.empty() ? std::to_string(timeout.count()) : ownTimeout;
  if (ownTimeout.empty()) {
    keywords.push_back("connect_timeout");
    values.push_back(timeoutText.c_str());
  }
  for (const auto& [keyword, value] : kKeepalives) {
    if (!valueIn(parsed.get(), keyword).empty()) continue;
    keywords.push_back(keyword);
    values.push_back(value);
  }
  keywords.insert(keywords.end(), {"client_encoding", nullptr});
  values.insert(values.end(), {kClientEncoding, nullptr});
  // libpq sends PGDATESTYLE as the startup parameter "datestyle".
  setenv("PGDATESTYLE", kDateStyle, 1);
  Connection connection(PQconnectdbParams(keywords.data(), values.data(), 0), PQfinish);
  if (!connection) {
    opened.failure = ConnectFailure{"out of memory"};
    return opened;
  }
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    std::string message = trimTrailingLineBreaks(PQerrorMessage(connection.get()));
    const bool timedOut = message.find("timeout expired") != std::string::npos;
    if (timedOut) message = timeoutMessage(connection.get(), timeoutText);
    opened.failure = ConnectFailure{std::move(message), timedOut};
    return opened;
  }
  // libpq prints server notices ("table ... does not exist, skipping") to
  // standard error by default; that stream is for the fatal line alone.
  PQsetNoticeProcessor(
      connection.get(), [](void*, const char*) {}, nullptr);
  opened.connection = std::move(connection);
  return opened;
}

std::optional<std::string> runOwn(PGconn* connection, const std::string& statements) {
  const Result result(PQexec(connection, statements.c_str()), PQclear);
  if (!result) return trimTrailingLineBreaks(PQerrorMessage(connection));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return errorText(result.get());
  return std::nullopt;
}

std::string_view reported(PGconn* connection, const char* name) {
  const char* value = PQparameterStatus(connection, name);
  return value != nullptr ? value : "";
}
