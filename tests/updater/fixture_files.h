#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace updater_tests {

// A file of the checked-in test data (made with Debian's minisign).
inline std::string fixture(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(UPDATER_FIXTURES) / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + path.string());
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace updater_tests
