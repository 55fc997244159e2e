// Whether the web view gets a GPU: only a render node lets Mesa reach one.

#include "platform/linux/render_node.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

TEST(RenderNode, OnlyARenderNodeCounts) {
  struct Case {
    const char* what;
    std::vector<std::string> devices;
    bool exists;
    bool expected;
  };
  const Case cases[] = {
      {"no /dev/dri at all (a container, a virtual machine without 3D)", {}, false, false},
      {"an empty folder", {}, true, false},
      {"a display controller only", {"card0"}, true, false},
      {"a render node", {"card0", "renderD128"}, true, true},
      {"a render node alone (a GPU for compute or offscreen)", {"renderD129"}, true, true},
  };
  for (const auto& c : cases) {
    const fs::path dir = fs::path(::testing::TempDir()) / "render-node-test";
    fs::remove_all(dir);
    if (c.exists) fs::create_directories(dir);
    for (const auto& name : c.devices) std::ofstream(dir / name) << "";
    EXPECT_EQ(platform::hasUsableRenderNode(dir), c.expected) << c.what;
    fs::remove_all(dir);
  }
}
