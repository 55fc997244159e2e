#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Opening a database connection as every run of the worker does, and the few
// statements of its own it sends.

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Run-time parameters every run gets: the value forms rely on UTF-8 text and
// ISO dates. Poolers refuse the startup packet's `options`, so both travel as
// startup parameters of their own (PgBouncer knows both and gives each client
// its own).
inline constexpr const char* kClientEncoding = "UTF8";
inline constexpr const char* kDateStyle = "ISO, MDY";

// How long a connection may take before the run gives up, unless the
// connection string sets its own connect_timeout.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};

// Why a connection could not be opened; `timedOut` when the server did not
// answer in time (then `message` says so in words).
struct ConnectFailure {
  std::string message;
  bool timedOut = false;
};

// Opens a connection with the worker's startup parameters, TCP keepalives and
// a connect timeout (`timeout`, or the connection string's own). Either the
// connection or the failure is set.
struct Opened {
  Connection connection{nullptr, PQfinish};
  std::optional<ConnectFailure> failure;
};
Opened openConnection(const std::string& connectionString, std::chrono::seconds timeout = kDefaultConnectTimeout);

// The connect timeout the CONNECT_TIMEOUT variable asks for (whole seconds,
// 2 to 3600: libpq waits at least 2 s whatever it is told), else the
// default. Any other value is fatal.
std::chrono::seconds connectTimeoutFromEnv();

// A failure's text without the line breaks libpq ends it with.
std::string trimTrailingLineBreaks(std::string text);

// Runs statements of the worker's own; they give no rows, or the one of a
// SELECT that starts a transaction's snapshot. Gives the error text on failure.
std::optional<std::string> runOwn(PGconn* connection, const std::string& statements);

// What the server reports for a parameter; empty when it reports nothing.
std::string_view reported(PGconn* connection, const char* name);
