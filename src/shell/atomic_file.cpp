#include "shell/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace shell {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(error));
}

// The umask as /proc/self/status shows it: umask() itself can only be read by
// setting it, which races with other threads creating files.
std::optional<mode_t> currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) != 0) continue;
    try {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

void writeWhole(int fd, std::string_view contents, const std::filesystem::path& path) {
  while (!contents.empty()) {
    ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    contents.remove_prefix(static_cast<size_t>(written));
  }
}

mode_t newFileMode() {
  // Without /proc the usual umask of a desktop session.
  return 0666 & ~currentUmask().value_or(022);
}

void takeOverPermissions(int fd, const std::filesystem::path& replaced) {
  struct stat existing {};
  if (::stat(replaced.c_str(), &existing) != 0) {
    ::fchmod(fd, newFileMode());
    return;
  }
  // Owner first: a change of owner clears set-id bits, which the mode then
  // restores. An ordinary user may only pass the file to a group of theirs;
  // when even that is refused, the file stays the user's own.
  struct stat own {};
  if (::fstat(fd, &own) == 0 && (own.st_uid != existing.st_uid || own.st_gid != existing.st_gid) &&
      ::fchown(fd, existing.st_uid, existing.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), existing.st_gid) != 0) {
    // Nothing more to try.
  }
  ::fchmod(fd, existing.st_mode & 07777);
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view contents) {
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) fail("cannot write", path, errno);
  try {
    writeWhole(fd, contents, path);
    if (::fsync(fd) != 0) fail("cannot write", path, errno);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  takeOverPermissions(fd, path);
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    fail("cannot write", path, error);
  }
  // The rename itself reaches the disk with the directory.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::string readWholeFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read", path, errno);
  return readWholeDescriptor(fd, path);
}

std::string readWholeDescriptor(int fd, const std::filesystem::path& path) {
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      fail("cannot read", path, error);
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return contents;
}

}  // namespace shell
