#pragma once

// Plain TCP on 127.0.0.1 for the tunnel service: a port nobody listens on,
// whether one listens now, and whether a PostgreSQL server answers through it.

#include <chrono>
#include <optional>
#include <string>

#include "shell/permissions.h"

namespace shell {

// A port on 127.0.0.1 that was free a moment ago (the system's pick).
Expected<int> freeLoopbackPort();

// Something accepts connections on 127.0.0.1:`port` now.
bool loopbackPortListens(int port);

// Sends PostgreSQL's SSL request through 127.0.0.1:`port` and waits, at most
// `limit`, for the one byte of its answer: nothing when it came, else what
// happened instead. Through a tunnel, a closed connection means the far end
// could not reach the database.
std::optional<std::string> postgresAnswersThrough(int port, std::chrono::milliseconds limit);

}  // namespace shell
