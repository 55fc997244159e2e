#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "shell/atomic_file.h"
#include "shell/services.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

std::string validUtf8(const std::string& bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text(valid);
  g_free(valid);
  return text;
}

std::string base64(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text(encoded);
  g_free(encoded);
  return text;
}

void makeDirectory(const fs::path& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return;
  int error = errno;
  if (error == EEXIST && fs::is_directory(path)) return;
  throw std::runtime_error("cannot create directory " + path.string() + ": " + std::strerror(error));
}

}  // namespace

FsService::FsService(const Permissions& permissions) : permissions_(permissions) {}

void FsService::call(const std::string& operation, const Json& args, Reply reply) {
  auto resolved = permissions_.resolveFilePath(stringArg(args, "path"));
  if (!resolved.ok()) return reply.reject(resolved.error());
  fs::path path = resolved.value();
  std::string contents;
  if (operation == "writeTextFile") contents = stringArg(args, "contents");
  else if (operation != "exists" && operation != "mkdir" && operation != "readTextFile" && operation != "readFile") {
    unknownOperation("fs", operation);
  }
  // Disk work stays off the main thread.
  runInBackground([operation, path, contents = std::move(contents), reply] {
    try {
      if (operation == "exists") {
        std::error_code ignored;
        reply.resolve(fs::exists(fs::symlink_status(path, ignored)));
      } else if (operation == "mkdir") {
        makeDirectory(path);
        reply.resolve(nullptr);
      } else if (operation == "readTextFile") {
        reply.resolve(validUtf8(readWholeFile(path)));
      } else if (operation == "readFile") {
        reply.resolve(base64(readWholeFile(path)));
      } else {
        writeFileAtomically(path, contents);
        reply.resolve(nullptr);
      }
    } catch (const std::exception& error) {
      reply.reject(error.what());
    }
  });
}

}  // namespace shell
