#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

// Replaces `path` whole: a temporary file beside it is written, flushed to disk
// and renamed over the old one, so a killed process leaves either the old or
// the new contents, never half of one. The file keeps the mode and owner of the
// one it replaces (see takeOverPermissions). Throws std::runtime_error.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents);

// Gives `fd`, a private temporary file about to be renamed over `replaced`, the
// permissions a reader of `replaced` expects: its mode and, where the system
// allows it (root, or a group the user is in), its owner and group. When there
// is nothing to replace, the mode any new file of this process gets (0666
// less the umask).
void takeOverPermissions(int fd, const std::filesystem::path& replaced);

// 0666 less the process's umask, read without changing it.
mode_t newFileMode();

// Writes all of `contents` to `fd`, resuming after partial writes and
// interrupts. `path` only names the file in errors.
void writeWhole(int fd, std::string_view contents, const std::filesystem::path& path);

// The whole file. Throws std::runtime_error naming the path and the reason.
std::string readWholeFile(const std::filesystem::path& path);

// The rest of an open file, read to its end; closes `fd`. `path` only names it in errors.
std::string readWholeDescriptor(int fd, const std::filesystem::path& path);

}  // namespace shell
