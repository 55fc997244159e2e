/*
 * Looks through a folder of devices for a render node that this process may both read and write; a
 * folder that cannot be opened counts as having none.
 */
#include "platform/linux/render_node.h"

#include <unistd.h>

#include <string>
#include <system_error>

namespace platform {

bool hasUsableRenderNode(const std::filesystem::path& devices) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(devices, error)) {
    const std::string name = entry.path().filename().string();
    // rfind from position 0 is a prefix test: "renderD128" passes, "card0" does not.
    if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

}  // namespace platform
