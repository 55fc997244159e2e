#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace updater {

// Standard base64 with padding; line breaks and spaces between the characters
// are skipped. Nothing when anything else is wrong with the text.
std::optional<std::string> decodeBase64(std::string_view text);

std::string encodeBase64(std::string_view bytes);

}  // namespace updater
