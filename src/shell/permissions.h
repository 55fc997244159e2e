#pragma once

// The one place where every call from the page is checked against the
// manifest: operations, file paths, HTTP URLs, helper programs and addresses
// to open. Free of GTK and WebKit so it can be tested on its own.

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "manifest.h"

namespace shell {

// A value or the error text that refuses it.
template <typename T>
class Expected {
 public:
  static Expected success(T value) { return Expected(std::in_place_index<0>, std::move(value)); }
  static Expected failure(std::string error) { return Expected(std::in_place_index<1>, std::move(error)); }

  bool ok() const { return state_.index() == 0; }
  // Throw std::bad_variant_access when asked for the wrong one.
  const T& value() const { return std::get<0>(state_); }
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t kIndex, typename U>
  Expected(std::in_place_index_t<kIndex> index, U&& content) : state_(index, std::forward<U>(content)) {}

  std::variant<T, std::string> state_;
};

// One entry of the HTTP scope as the URL parser sees it.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 literals keep their brackets
  unsigned long port = 0;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  std::optional<std::string> zoneId;
  bool hasUserInfo = false;
  bool hasQueryMark = false;     // a "?" in the text, even with nothing after it
  bool hasFragmentMark = false;  // likewise "#"
  std::string canonical;

  bool sameTarget(const UrlParts& other) const;
};

class Permissions {
 public:
  // Throws std::runtime_error when an HTTP scope entry is not an http(s) URL
  // or the opener pattern does not compile.
  Permissions(const Manifest& manifest, std::filesystem::path appConfigDir);

  // `cmd` is "service.operation". Nothing when the manifest allows it.
  std::optional<std::string> checkOperation(std::string_view cmd) const;

  // The resolved (absolute, "..", symbolic links followed) path when it lies on
  // the file scope. Relative paths are taken from the app config directory.
  Expected<std::filesystem::path> resolveFilePath(std::string_view path) const;

  // The URL to send, in canonical form, when it is one of the HTTP scope entries.
  Expected<std::string> checkUrl(std::string_view url) const;

  std::optional<std::string> checkProgram(std::string_view name) const;

  // Nothing when the page may set this variable for a helper program.
  std::optional<std::string> checkVariable(std::string_view name) const;

  std::optional<std::string> checkOpenAddress(std::string_view address) const;

  // The settings file whose saved connections a tunnel may reach, or nothing
  // when the manifest names none (and no tunnel may be opened).
  std::optional<std::filesystem::path> tunnelTargetsFile() const;

  // The application-config directory as the scope sees it: absolute, links resolved.
  std::filesystem::path appConfigDirectory() const;

  // Every operation the shell has, allowed or not, as "service.operation".
  static std::vector<std::string> knownOperations();

 private:
  std::filesystem::path canonicalAppConfigDir() const;

  ManifestPermissions permissions_;
  std::filesystem::path appConfigDir_;
  std::vector<UrlParts> urlScope_;
  std::optional<std::regex> openerPattern_;
};

}  // namespace shell
