#include "shell/scheme_route.h"

#include <charconv>

namespace shell {

AppRequest routeAppRequest(std::string_view uri, std::string_view path) {
  if (!uri.starts_with(kAppOrigin)) return RefusedRequest{};
  if (path.empty() || path == "/") return AssetRequest{"/index.html"};
  static constexpr std::string_view kBlobPrefix = "/.blob/";
  if (!path.starts_with(kBlobPrefix)) return AssetRequest{std::string(path)};
  std::string_view rest = path.substr(kBlobPrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return RefusedRequest{};
  // The part is plain decimal digits, the whole rest of the path.
  std::string_view digits = rest.substr(slash + 1);
  std::size_t part = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), part);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return RefusedRequest{};
  // No blob has an empty id.
  if (slash == 0) return RefusedRequest{};
  return BlobPartRequest{std::string(rest.substr(0, slash)), part};
}

}  // namespace shell
