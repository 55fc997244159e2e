#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>

// The worker's whole input arrives in its environment. An absent variable and
// one set to the empty text mean the same: not set.
inline std::optional<std::string_view> readEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}
