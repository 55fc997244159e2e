#include "shell/permissions.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

namespace shell {

namespace fs = std::filesystem;

namespace {

// Every operation the shell has. Those the manifest leaves out are refused
// with "is not permitted"; anything else is an unknown operation.
// clang-format off
constexpr std::array kKnownOperations = std::to_array<std::string_view>({
    "bridge.ready",
    "app.getName", "app.getVersion", "app.getShellVersion", "app.show", "app.hide", "app.readyToQuit",
    "path.appConfigDir", "path.resolve", "path.join", "path.normalize", "path.dirname", "path.extname",
    "path.basename", "path.isAbsolute",
    "fs.exists", "fs.mkdir", "fs.readTextFile", "fs.readFile", "fs.writeTextFile", "fs.appendTextFile",
    "fs.readDir", "fs.copyFile", "fs.rename", "fs.remove",
    "shell.spawn", "shell.execute", "shell.stdinWrite", "shell.kill",
    "http.fetch",
    "clipboard.readText", "clipboard.writeText", "clipboard.writeImage",
    "opener.open",
    "store.get", "store.set", "store.remove",
    "secrets.get", "secrets.set", "secrets.remove", "secrets.list",
    "dialog.ask", "dialog.open", "dialog.save", "dialog.message", "dialog.confirm",
    "window.scaleFactor", "window.innerPosition", "window.outerPosition", "window.innerSize", "window.outerSize",
    "window.isFullscreen", "window.isMaximized", "window.isMinimized", "window.isFocused", "window.isDecorated",
    "window.isResizable", "window.isVisible", "window.title", "window.currentMonitor", "window.availableMonitors",
    "window.theme", "window.setTitle", "window.setDecorations", "window.startDragging",
    "window.create", "window.maximize", "window.unmaximize", "window.toggleMaximize", "window.minimize",
    "window.unminimize", "window.show", "window.hide", "window.close", "window.setSize", "window.setPosition",
    "window.setMinSize", "window.setMaxSize", "window.setFullscreen", "window.setAlwaysOnTop",
    "window.setResizable", "window.setIcon", "window.setCursorIcon", "window.setFocus", "window.center",
    "window.print",
    "event.listen", "event.unlisten", "event.emit",
    "notification.notify",
    "export.begin", "export.write", "export.writeBase64", "export.finish", "export.cancel",
    "sampleDatabase.status", "sampleDatabase.start", "sampleDatabase.remove",
    "tunnel.open", "tunnel.trustHost", "tunnel.release", "tunnel.close",
    "connections.discover",
});
// clang-format on

constexpr std::string_view kAppConfigVariable = "$APPCONFIG";
// Longer addresses are refused before the regular expression sees them: the
// standard library's matcher recurses once per character (about 0.5 KiB of
// stack each), so a long enough text would overflow the stack.
constexpr std::size_t kMaxOpenAddressLength = 2048;

std::string pathRefusal(std::string_view path) {
  return "path not allowed on the configured scope: " + std::string(path);
}

std::string urlRefusal(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

std::string lowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

// ---- file scope ----

// A file scope pattern: literal text and "*", which matches one or more
// characters other than "/". "$APPCONFIG" is literal text, never a wildcard.
struct PatternPiece {
  bool star = false;
  std::string literal;
};

std::vector<PatternPiece> compileFilePattern(std::string_view pattern, const std::string& appConfigDir) {
  std::vector<PatternPiece> pieces;
  auto appendLiteral = [&pieces](std::string_view text) {
    if (pieces.empty() || pieces.back().star) pieces.push_back({});
    pieces.back().literal += text;
  };
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i).starts_with(kAppConfigVariable)) {
      appendLiteral(appConfigDir);
      i += kAppConfigVariable.size();
    } else if (pattern[i] == '*') {
      pieces.push_back({true, {}});
      ++i;
    } else {
      appendLiteral(pattern.substr(i, 1));
      ++i;
    }
  }
  return pieces;
}

bool matchesPieces(const std::vector<PatternPiece>& pieces, std::size_t index, std::string_view text) {
  if (index == pieces.size()) return text.empty();
  const PatternPiece& piece = pieces[index];
  if (!piece.star) {
    return text.starts_with(piece.literal) && matchesPieces(pieces, index + 1, text.substr(piece.literal.size()));
  }
  for (std::size_t length = 1; length <= text.size() && text[length - 1] != '/'; ++length) {
    if (matchesPieces(pieces, index + 1, text.substr(length))) return true;
  }
  return false;
}

// What is left unresolved after canonicalisation is a link whose target does
// not exist (yet): it could point anywhere, so it is refused.
bool containsSymbolicLink(const fs::path& path) {
  fs::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(prefix, error))) return true;
  }
  return false;
}

std::string withoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// ---- URL scope ----

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

std::optional<std::string> urlPart(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// A "." or ".." path segment, written plainly or percent-encoded. The parser
// would remove them; a URL that needs them is refused instead.
bool hasDotSegment(std::string_view url) {
  std::string_view beforeQuery = url.substr(0, url.find_first_of("?#"));
  std::string decoded;
  for (std::size_t i = 0; i < beforeQuery.size(); ++i) {
    if (beforeQuery[i] == '%' && i + 2 < beforeQuery.size() && beforeQuery[i + 1] == '2' &&
        (beforeQuery[i + 2] == 'e' || beforeQuery[i + 2] == 'E')) {
      decoded += '.';
      i += 2;
    } else {
      decoded += beforeQuery[i];
    }
  }
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = std::min(decoded.find('/', start), decoded.size());
    std::string_view segment = std::string_view(decoded).substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// Text a parser might read differently from the server, or silently fix up.
bool hasUnsafeUrlText(std::string_view url) {
  const bool unsafeCharacter = std::any_of(
      url.begin(), url.end(), [](unsigned char c) { return isControl(c) || c == ' ' || c == '\\' || c >= 0x80; });
  return url.empty() || unsafeCharacter || hasDotSegment(url);
}

std::optional<UrlParts> parseUrl(std::string_view url) {
  if (hasUnsafeUrlText(url)) return std::nullopt;
  UrlHandle handle(curl_url());
  if (!handle) throw std::bad_alloc();
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto scheme = urlPart(handle.get(), CURLUPART_SCHEME);
  auto host = urlPart(handle.get(), CURLUPART_HOST);
  auto port = urlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = urlPart(handle.get(), CURLUPART_PATH);
  auto canonical = urlPart(handle.get(), CURLUPART_URL);
  if (!scheme || !host || host->empty() || !port || !path || !canonical) return std::nullopt;
  if (port->empty() || port->find_first_not_of("0123456789") != std::string::npos || port->size() > 5) {
    return std::nullopt;
  }
  parts.scheme = lowerAscii(*scheme);
  parts.host = lowerAscii(*host);
  parts.port = std::stoul(*port);
  parts.path = *path;
  parts.query = urlPart(handle.get(), CURLUPART_QUERY);
  parts.fragment = urlPart(handle.get(), CURLUPART_FRAGMENT);
  parts.zoneId = urlPart(handle.get(), CURLUPART_ZONEID);
  parts.hasUserInfo = urlPart(handle.get(), CURLUPART_USER) || urlPart(handle.get(), CURLUPART_PASSWORD) ||
                      urlPart(handle.get(), CURLUPART_OPTIONS);
  const std::size_t fragmentMark = url.find('#');
  parts.hasFragmentMark = fragmentMark != std::string_view::npos;
  parts.hasQueryMark = url.substr(0, fragmentMark).find('?') != std::string_view::npos;
  parts.canonical = *canonical;
  return parts;
}

}  // namespace

bool UrlParts::sameTarget(const UrlParts& other) const {
  return scheme == other.scheme && host == other.host && port == other.port && path == other.path &&
         query == other.query && fragment == other.fragment && zoneId == other.zoneId &&
         hasUserInfo == other.hasUserInfo && hasQueryMark == other.hasQueryMark &&
         hasFragmentMark == other.hasFragmentMark;
}

Permissions::Permissions(const Manifest& manifest, fs::path appConfigDir)
    : permissions_(manifest.permissions), appConfigDir_(fs::absolute(appConfigDir)) {
  for (const auto& entry : permissions_.httpScope) {
    auto parts = parseUrl(entry);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->hasUserInfo) {
      throw std::runtime_error("the HTTP scope entry \"" + entry + "\" is not a plain http or https URL");
    }
    urlScope_.push_back(std::move(*parts));
  }
  if (!permissions_.openerPattern.empty()) {
    try {
      openerPattern_.emplace(permissions_.openerPattern, std::regex::ECMAScript);
    } catch (const std::regex_error& error) {
      throw std::runtime_error("the opener pattern is not a valid regular expression: " + std::string(error.what()));
    }
  }
}

std::vector<std::string> Permissions::knownOperations() {
  return {kKnownOperations.begin(), kKnownOperations.end()};
}

std::optional<std::string> Permissions::checkOperation(std::string_view cmd) const {
  if (std::find(kKnownOperations.begin(), kKnownOperations.end(), cmd) == kKnownOperations.end()) {
    return "unknown operation " + std::string(cmd);
  }
  const std::size_t dot = cmd.find('.');
  auto service = permissions_.allowed.find(cmd.substr(0, dot));
  if (service != permissions_.allowed.end() && service->second.contains(cmd.substr(dot + 1))) return std::nullopt;
  return std::string(cmd) + " is not permitted";
}

// Computed on every check: the directory may be created after start-up, and
// links above it must resolve the same way as those in the requested path.
fs::path Permissions::canonicalAppConfigDir() const {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(appConfigDir_, error);
  return error ? appConfigDir_.lexically_normal() : canonical;
}

fs::path Permissions::appConfigDirectory() const {
  return fs::path(withoutTrailingSeparator(canonicalAppConfigDir().string()));
}

Expected<fs::path> Permissions::resolveFilePath(std::string_view path) const {
  using Result = Expected<fs::path>;
  if (path.empty() || path.find('\0') != std::string_view::npos) return Result::failure(pathRefusal(path));
  const fs::path requested(path);
  const fs::path joined = requested.is_absolute() ? requested : appConfigDir_ / requested;
  std::error_code error;
  const fs::path resolved = fs::weakly_canonical(joined, error);
  if (error || resolved.empty() || containsSymbolicLink(resolved)) return Result::failure(pathRefusal(path));
  const std::string candidate = withoutTrailingSeparator(resolved.string());
  const std::string appConfigDir = withoutTrailingSeparator(canonicalAppConfigDir().string());
  for (const auto& pattern : permissions_.fsScope) {
    if (matchesPieces(compileFilePattern(pattern, appConfigDir), 0, candidate)) {
      return Result::success(fs::path(candidate));
    }
  }
  return Result::failure(pathRefusal(path));
}

Expected<std::string> Permissions::checkUrl(std::string_view url) const {
  using Result = Expected<std::string>;
  const auto parts = parseUrl(url);
  if (parts && !parts->hasUserInfo) {
    for (const auto& entry : urlScope_) {
      if (entry.sameTarget(*parts)) return Result::success(entry.canonical);
    }
  }
  return Result::failure(urlRefusal(url));
}

std::optional<std::string> Permissions::checkProgram(std::string_view name) const {
  const auto& programs = permissions_.shellPrograms;
  if (!name.empty() && std::find(programs.begin(), programs.end(), name) != programs.end()) return std::nullopt;
  return "program not allowed on the configured scope: " + std::string(name);
}

std::optional<std::string> Permissions::checkVariable(std::string_view name) const {
  const auto& variables = permissions_.shellEnv;
  if (!name.empty() && std::find(variables.begin(), variables.end(), name) != variables.end()) return std::nullopt;
  return "environment variable not allowed on the configured scope: " + std::string(name);
}

std::optional<fs::path> Permissions::tunnelTargetsFile() const {
  if (permissions_.tunnelTargets.empty()) return std::nullopt;
  std::string file = permissions_.tunnelTargets.front();
  if (file.starts_with(kAppConfigVariable)) file = appConfigDir_.string() + file.substr(kAppConfigVariable.size());
  return fs::path(file);
}

std::optional<std::string> Permissions::checkOpenAddress(std::string_view address) const {
  const bool plain = address.size() <= kMaxOpenAddressLength &&
                     std::none_of(address.begin(), address.end(), [](unsigned char c) { return isControl(c); });
  if (openerPattern_ && plain && std::regex_search(address.begin(), address.end(), *openerPattern_)) {
    return std::nullopt;
  }
  return "address not allowed on the configured scope: " + std::string(address);
}

}  // namespace shell
