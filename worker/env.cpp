#include "env.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fatal.h"

namespace {

std::string readStandardInput() {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got == 0) return text;
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal(std::string("Error reading standard input: ") + std::strerror(errno));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::optional<std::string> readInput(const char* name) {
  const auto fromStdin = readEnv("INPUT_ON_STDIN");
  if (fromStdin && *fromStdin == name) {
    std::string text = readStandardInput();
    if (text.empty()) return std::nullopt;
    return text;
  }
  const auto value = readEnv(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}
