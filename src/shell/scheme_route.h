#pragma once

// What a request to the app's own scheme asks for, decided from its address
// alone; the window's scheme handler then answers it.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace shell {

// The app's own scheme; the page lives at corvane://app/.
inline constexpr const char* kAppScheme = "corvane";
inline constexpr const char* kAppOrigin = "corvane://app/";

// A file of the embedded page, by its path ("/index.html" for the root).
struct AssetRequest {
  std::string path;
  bool operator==(const AssetRequest&) const = default;
};

// "/.blob/ID/PART": one part of a parked payload (see BlobStore).
struct BlobPartRequest {
  std::string id;
  std::size_t part = 0;
  bool operator==(const BlobPartRequest&) const = default;
};

// Answered "not found": another origin, or a blob address that names no part.
struct RefusedRequest {
  bool operator==(const RefusedRequest&) const = default;
};

using AppRequest = std::variant<RefusedRequest, AssetRequest, BlobPartRequest>;

// `uri` is the whole address, `path` its path as the web view gives it.
AppRequest routeAppRequest(std::string_view uri, std::string_view path);

}  // namespace shell
