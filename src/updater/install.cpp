/*
 * Replaces an installed folder with the contents of an archive held in memory. The archive is
 * unpacked into a fresh folder beside the installed one, checked for its program and flushed to
 * disk, and only then do the two folders trade names in one step. That order matters: whatever
 * goes wrong before the swap has touched only the fresh folder. After the swap the fresh name
 * holds the old contents, which are deleted. Helpers report errors by throwing, and installUpdate
 * turns what they throw into InstallError.
 */
#include "updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "updater/archive_paths.h"

namespace updater {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  throw InstallError(message);
}

// Reads errno, so nothing that could change it may run between the failed call and this one.
[[noreturn]] void failErrno(const std::string& what, const fs::path& path) {
  fail(what + " " + path.string() + ": " + std::strerror(errno));
}

using ArchiveReader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using DiskWriter = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Symbolic links inside the new folder are refused by the path check already;
// libarchive's own guards stay on as a second line.
constexpr int kExtractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;

EntryKind kindOf(archive_entry* entry) {
  // Asked before the file type, because the type does not tell a hard link from an ordinary file.
  if (archive_entry_hardlink(entry) != nullptr) return EntryKind::kHardlink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return EntryKind::kFile;
    case AE_IFDIR:
      return EntryKind::kDirectory;
    case AE_IFLNK:
      return EntryKind::kSymlink;
    default:
      return EntryKind::kOther;
  }
}

std::string linkTargetOf(archive_entry* entry, EntryKind kind) {
  const char* target = kind == EntryKind::kHardlink  ? archive_entry_hardlink(entry)
                       : kind == EntryKind::kSymlink ? archive_entry_symlink(entry)
                                                     : nullptr;
  // Files and folders have no target, and a std::string must not be built from a null pointer.
  return target != nullptr ? target : "";
}

std::string archiveError(archive* handle) {
  const char* message = archive_error_string(handle);
  return message != nullptr ? message : "unknown error";
}

void copyData(archive* reader, archive* writer, const std::string& name) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return;
    // Warnings count as failures too, since only ARCHIVE_OK passes.
    if (status != ARCHIVE_OK) fail("cannot read " + name + " from the archive: " + archiveError(reader));
    // The offset is passed on because blocks of a sparse file need not follow each other directly.
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK)
      fail("cannot write " + name + ": " + archiveError(writer));
  }
}

// Writes every entry of `data` below `folder`, each path checked first.
void unpackInto(std::string_view data, const fs::path& folder) {
  ArchiveReader reader(archive_read_new(), archive_read_free);
  DiskWriter writer(archive_write_disk_new(), archive_write_free);
  if (!reader || !writer) fail("libarchive cannot start");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_write_disk_set_options(writer.get(), kExtractFlags);
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK)
    fail("not a .tar.gz archive: " + archiveError(reader.get()));

  // One check serves the whole archive: it remembers the symbolic links already seen, and later
  // entries are tested against them.
  EntryPathCheck check;
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    const EntryKind kind = kindOf(entry);
    const std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    const std::string target = linkTargetOf(entry, kind);
    std::string relative;
    try {
      relative = check.check(name, kind, target);
    } catch (const UnsafeEntryError& error) {
      fail(error.what());
    }
    // An entry such as "./" cleans to "". Skipping it also leaves the permissions set by
    // makeSibling alone.
    if (relative.empty()) continue;  // the folder itself: it exists already
    // The path becomes absolute when the folder's is, so libarchive's option to refuse absolute
    // paths cannot be among kExtractFlags.
    archive_entry_set_pathname(entry, (folder / relative).c_str());
    // A hard link names its target from the archive's root, so it needs the folder in front or it
    // would be looked up in the working directory. A symbolic link's target is relative to the
    // link and stays as it is.
    if (kind == EntryKind::kHardlink) archive_entry_set_hardlink(entry, (folder / target).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      fail("cannot write " + name + ": " + archiveError(writer.get()));
    if (kind == EntryKind::kFile) copyData(reader.get(), writer.get(), name);
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      fail("cannot write " + name + ": " + archiveError(writer.get()));
  }
  // The loop ends on any status but ARCHIVE_OK; only ARCHIVE_EOF means that all entries were read.
  if (status != ARCHIVE_EOF) fail("the archive is damaged: " + archiveError(reader.get()));
  // libarchive leaves some work on folders, such as their times, until the close, so this can
  // still fail.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) fail("cannot finish writing: " + archiveError(writer.get()));
}

void syncPath(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | flags);
  if (fd < 0) failErrno("cannot open", path);
  const int synced = ::fsync(fd);
  // close may overwrite errno, which failErrno needs for its message.
  const int error = errno;
  ::close(fd);
  errno = error;
  if (synced != 0) failErrno("cannot flush", path);
}

// Every file and folder reaches the disk before the swap makes them live.
void syncTree(const fs::path& folder) {
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    // Must come first: the two tests below follow links, and syncPath would then fail to open the
    // link because of O_NOFOLLOW.
    if (item.is_symlink()) continue;
    if (item.is_regular_file()) syncPath(item.path(), 0);
    if (item.is_directory()) syncPath(item.path(), O_DIRECTORY);
  }
  // The iterator does not yield the starting folder itself.
  syncPath(folder, O_DIRECTORY);
}

void checkProgram(const fs::path& folder, const std::string& program) {
  struct stat info {};
  const fs::path path = folder / program;
  // lstat does not follow a link, so a symbolic link under the program's name is refused. Only the
  // owner's execute bit counts: 0755 passes, 0644 does not.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
    fail("the archive holds no executable " + program);
}

// An empty folder beside `installed`, with the same permissions.
fs::path makeSibling(const fs::path& installed) {
  struct stat info {};
  if (::stat(installed.c_str(), &info) != 0) failErrno("cannot read", installed);
  // Beside the installed folder, since renameat2 cannot work across file systems. mkdtemp replaces
  // the X's in this string and creates the folder with mode 0700, hence the chmod after it.
  std::string name = installed.string() + ".new-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) failErrno("cannot create a folder beside", installed);
  ::chmod(name.c_str(), info.st_mode & 07777);
  return name;
}

void exchange(const fs::path& fresh, const fs::path& installed) {
  // RENAME_EXCHANGE swaps both names atomically; a plain rename cannot replace a folder that is
  // not empty.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0)
    failErrno("cannot swap in the new folder for", installed);
  // The names live in the parent folder, so flushing that makes the swap itself last.
  syncPath(installed.parent_path(), O_DIRECTORY);
}

}  // namespace

void installUpdate(std::string_view archive, const fs::path& installed, const std::string& program) {
  const fs::path fresh = makeSibling(installed);
  try {
    unpackInto(archive, fresh);
    checkProgram(fresh, program);
    syncTree(fresh);
    exchange(fresh, installed);
  } catch (const std::exception& error) {
    std::error_code ignored;
    // An error while cleaning up is dropped so that the first one gets reported.
    fs::remove_all(fresh, ignored);
    // Other exceptions, such as filesystem errors from syncTree, become InstallError below.
    if (dynamic_cast<const InstallError*>(&error) != nullptr) throw;
    fail(error.what());
  }
  // The old contents now sit under the new folder's name. The new version is
  // live already, so a folder that cannot be removed is left behind, not an error.
  std::error_code ignored;
  fs::remove_all(fresh, ignored);
}

}  // namespace updater
