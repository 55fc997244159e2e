#pragma once

// Text conversions the shell takes from the platform's own text library
// (GLib on Linux) rather than carrying its own copy.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// `bytes` as valid UTF-8: each byte that does not belong to a valid character,
// a NUL byte too, becomes U+FFFD.
std::string validUtf8(std::string_view bytes);

// Standard base64 with padding, on one line.
std::string base64(std::string_view bytes);

// The bytes a standard base64 text (with padding, on one line) stands for,
// or nothing when the text is not one: GLib's decoder would skip what it
// cannot read, and a file written from such a text would be silently wrong.
std::optional<std::string> fromBase64(std::string_view text);

// The SHA-256 digest of `bytes`, 32 raw bytes.
std::string sha256(std::string_view bytes);

}  // namespace platform
