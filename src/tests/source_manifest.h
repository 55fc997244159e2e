#pragma once

// The manifest as written in src/manifest.json, with the analytics address
// filled in the way the build does it.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

inline std::string sourceManifestText(std::string_view analyticsEventUrl) {
  std::ifstream file(CORVANE_MANIFEST_SOURCE, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " CORVANE_MANIFEST_SOURCE);
  std::stringstream contents;
  contents << file.rdbuf();
  std::string text = contents.str();
  static constexpr std::string_view kPlaceholder = "@ANALYTICS_EVENT_URL@";
  for (auto at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at)) {
    text.replace(at, kPlaceholder.size(), analyticsEventUrl);
    at += analyticsEventUrl.size();
  }
  return text;
}
