#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

// The worker's whole input arrives in its environment. An absent variable and
// one set to the empty text mean the same: not set.
inline std::optional<std::string_view> readEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// A text input that may be too long for the environment (Linux holds at most
// 128 KiB in one variable). The variable that INPUT_ON_STDIN names is read
// from standard input, to its end, instead; every other one from the
// environment. Empty counts as not set either way.
std::optional<std::string> readInput(const char* name);
