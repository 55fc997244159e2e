#pragma once

#include <libpq-fe.h>

// SIGTERM and SIGINT first ask the server to cancel the running statement of
// `connection`, then end the worker by the same signal, so that a stopped or
// killed worker never leaves its statement running on the server. Call once,
// right after connecting; the connection must outlive the process.
void cancelOnStopSignals(PGconn* connection);
