#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

// Replaces `path` whole: a temporary file beside it is written, flushed to disk
// and renamed over the old one, so a killed process leaves either the old or
// the new contents, never half of one. Throws std::runtime_error.
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents);

// The whole file. Throws std::runtime_error naming the path and the reason.
std::string readWholeFile(const std::filesystem::path& path);

// The rest of an open file, read to its end; closes `fd`. `path` only names it in errors.
std::string readWholeDescriptor(int fd, const std::filesystem::path& path);

}  // namespace shell
