#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fatal.h"

// The worker's whole input arrives in its environment. An absent variable and
// one set to the empty text mean the same: not set.
inline std::optional<std::string_view> readEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// The environment holds at most 128 KiB per variable, so a long input may come
// on standard input instead: INPUT_ON_STDIN names the one variable read from
// there (to its end). Empty counts as not set, as in the environment.
inline std::optional<std::string> readInput(const char* name) {
  const auto onStdin = readEnv("INPUT_ON_STDIN");
  if (!onStdin || *onStdin != name) {
    const auto value = readEnv(name);
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fatal(std::string("Error reading ") + name + " from standard input: " + std::strerror(errno));
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  if (text.empty()) return std::nullopt;
  return text;
}
