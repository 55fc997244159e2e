#include "shell/services.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

// Lexical normalisation without a trailing separator ("a/b/" and "a/b" alike).
std::string normalized(const fs::path& path) {
  if (path.empty()) return ".";
  fs::path result = path.lexically_normal();
  std::string text = result.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? "." : text;
}

}  // namespace

PathService::PathService(fs::path appConfigDir) : appConfigDir_(std::move(appConfigDir)) {}

void PathService::call(const std::string& operation, const Json& args, Reply reply) {
  if (operation == "appConfigDir") return reply.resolve(appConfigDir_.string());
  if (operation == "join") {
    fs::path joined;
    const Json parts = args.value("parts", Json::array());
    for (const auto& part : parts) {
      if (!part.is_string()) throw ArgumentError("invalid argument: parts must be texts");
      joined /= part.get<std::string>();
    }
    return reply.resolve(normalized(joined));
  }
  if (operation == "resolve") {
    std::string base = optionalStringArg(args, "base", "appConfig");
    fs::path basePath = base == "appConfig" ? appConfigDir_ : fs::path(base);
    if (!basePath.is_absolute()) throw ArgumentError("invalid argument: base must be \"appConfig\" or absolute");
    return reply.resolve(normalized(basePath / stringArg(args, "path")));
  }
  fs::path path = stringArg(args, "path");
  if (operation == "normalize") return reply.resolve(normalized(path));
  if (operation == "dirname") return reply.resolve(normalized(fs::path(normalized(path)).parent_path()));
  if (operation == "extname") return reply.resolve(fs::path(normalized(path)).extension().string());
  if (operation == "basename") return reply.resolve(fs::path(normalized(path)).filename().string());
  if (operation == "isAbsolute") return reply.resolve(path.is_absolute());
  unknownOperation("path", operation);
}

}  // namespace shell
