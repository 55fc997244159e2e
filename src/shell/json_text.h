#pragma once

#include <string>
#include <string_view>

namespace shell {

// Appends `text` (valid UTF-8) as a JSON string literal. Helper output can be
// tens of megabytes on one line: this copies runs that need no escape in one
// go, several times faster than a general JSON serialiser.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace shell
