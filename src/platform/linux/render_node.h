// Whether the machine offers the web view a GPU to draw with.
#pragma once

#include <filesystem>

namespace platform {

// A DRM render node this process may open (/dev/dri/renderD128 and on). Mesa
// needs one to reach a GPU; without, OpenGL runs on the processor (llvmpipe).
bool hasUsableRenderNode(const std::filesystem::path& devices = "/dev/dri");

}  // namespace platform
