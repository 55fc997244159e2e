#pragma once

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

// The worker's input arrives in its environment. An absent variable and one
// set to the empty text mean the same: not set.
inline std::optional<std::string_view> readEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// A variable that may be too long for the environment (Linux holds at most
// 128 KiB per variable): when INPUT_ON_STDIN names it, its text is the whole
// of standard input instead. Empty counts as not set, as in the environment.
inline std::optional<std::string> readInput(const char* name) {
  const auto onStdin = readEnv("INPUT_ON_STDIN");
  if (onStdin && *onStdin == name) {
    std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (auto value = readEnv(name)) return std::string(*value);
  return std::nullopt;
}
