#pragma once

#include <string_view>

// The application manifest, compiled in at build time (with the build settings
// filled in) and parsed once at start.
extern const std::string_view kManifestText;
