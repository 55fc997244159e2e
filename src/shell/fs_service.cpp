#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text.h"
#include "shell/atomic_file.h"
#include "shell/services.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

std::string scopeRefusal(const std::string& requested) {
  return "path not allowed on the configured scope: " + requested;
}

// The scope is checked on names, which cannot see hard links: a link planted
// in the folder to a file outside it has a name inside. So what was opened is
// checked too: a regular file with no other name. The check is on the open
// descriptor, so swapping the file after the name check does not help.
std::string readConfinedFile(const fs::path& path, const std::string& requested) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) throw std::runtime_error(scopeRefusal(requested));
    throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) {
    ::close(fd);
    throw std::runtime_error(scopeRefusal(requested));
  }
  return readWholeDescriptor(fd, path);  // closes it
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
  const std::string& requested = stringArg(args, "path");
  auto resolved = permissions_.resolveFilePath(requested);
  if (!resolved.ok()) return reply.reject(resolved.error());
  fs::path path = resolved.value();
  std::string contents;
  if (operation == "writeTextFile") {
    // A write names a file inside the folder; the folder itself (or a folder
    // in it) would send the temporary file of the atomic write elsewhere.
    std::error_code ignored;
    if (path == permissions_.appConfigDirectory() || fs::is_directory(fs::symlink_status(path, ignored))) {
      return reply.reject(scopeRefusal(requested));
    }
    contents = stringArg(args, "contents");
  }
  else if (operation != "exists" && operation != "mkdir" && operation != "readTextFile" && operation != "readFile") {
    unknownOperation("fs", operation);
  }
  // Disk work stays off the main thread.
  runInBackground([operation, path, requested, contents = std::move(contents), reply] {
    try {
      if (operation == "exists") {
        std::error_code ignored;
        reply.resolve(fs::exists(fs::symlink_status(path, ignored)));
      } else if (operation == "mkdir") {
        makeDirectory(path);
        reply.resolve(nullptr);
      } else if (operation == "readTextFile") {
        reply.resolve(platform::validUtf8(readConfinedFile(path, requested)));
      } else if (operation == "readFile") {
        reply.resolve(platform::base64(readConfinedFile(path, requested)));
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
