#include "shell/helper_environment.h"

#include <algorithm>
#include <array>

namespace shell {

namespace {

constexpr auto kPassedThrough = std::to_array<std::string_view>({
    "HOME", "USER", "LOGNAME", "TZ", "LANG", "LANGUAGE",
    // libcurl reads the lower-case forms (and HTTPS_PROXY, ALL_PROXY, NO_PROXY in capitals).
    "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
    "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE",
});

constexpr auto kPassedThroughPrefixes = std::to_array<std::string_view>({"PG", "LC_"});

}  // namespace

bool isPassedThroughVariable(std::string_view name) {
  if (std::find(kPassedThrough.begin(), kPassedThrough.end(), name) != kPassedThrough.end()) return true;
  return std::any_of(kPassedThroughPrefixes.begin(), kPassedThroughPrefixes.end(),
                     [name](std::string_view prefix) { return name.size() > prefix.size() && name.starts_with(prefix); });
}

std::vector<std::string> helperEnvironment(const std::vector<std::string>& inherited,
                                           const std::map<std::string, std::string>& requested) {
  std::vector<std::string> environment;
  for (const auto& entry : inherited) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    const std::string name = entry.substr(0, equals);
    if (isPassedThroughVariable(name) && !requested.contains(name)) environment.push_back(entry);
  }
  for (const auto& [name, value] : requested) environment.push_back(name + "=" + value);
  return environment;
}

}  // namespace shell
