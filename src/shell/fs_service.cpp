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

// A path in the scope that names a folder is allowed, but is not a file to
// read or write: say so rather than blame the scope.
std::string folderRefusal(const std::string& requested) {
  return requested + " is a folder, not a file";
}

// What was opened must be a regular file with one name (see readConfinedFile);
// closes `fd` and throws otherwise.
void requireConfinedFile(int fd, const std::string& requested) {
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1) return;
  const bool folder = S_ISDIR(opened.st_mode);
  ::close(fd);
  throw std::runtime_error(folder ? folderRefusal(requested) : scopeRefusal(requested));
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
  requireConfinedFile(fd, requested);
  return readWholeDescriptor(fd, path);  // closes it
}

// Adds to the end of a file (made when missing, with the umask's mode), held
// to the same rules as a read: appending through a planted hard link would
// write to a file outside the folder. A write cut short (a full disk) can
// leave part of `contents` at the end.
void appendToConfinedFile(const fs::path& path, const std::string& requested, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    if (errno == ELOOP) throw std::runtime_error(scopeRefusal(requested));
    if (errno == EISDIR) throw std::runtime_error(folderRefusal(requested));
    throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  requireConfinedFile(fd, requested);
  try {
    writeWhole(fd, contents, path);
    if (::fdatasync(fd) != 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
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
  if (operation == "writeTextFile" || operation == "appendTextFile") {
    // A write names a file inside the folder; the folder itself (or a folder
    // in it) would send the temporary file of the atomic write elsewhere.
    std::error_code ignored;
    if (path == permissions_.appConfigDirectory() || fs::is_directory(fs::symlink_status(path, ignored))) {
      return reply.reject(folderRefusal(requested));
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
      } else if (operation == "appendTextFile") {
        appendToConfinedFile(path, requested, contents);
        reply.resolve(nullptr);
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
