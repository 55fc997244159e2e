#pragma once

// Text conversions the shell takes from the platform's own text library
// (GLib on Linux) rather than carrying its own copy.

#include <string>
#include <string_view>

namespace platform {

// `bytes` as valid UTF-8: each byte that does not belong to a valid character,
// a NUL byte too, becomes U+FFFD.
std::string validUtf8(std::string_view bytes);

// Standard base64 with padding, on one line.
std::string base64(std::string_view bytes);

}  // namespace platform
