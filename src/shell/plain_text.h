#pragma once

// Small readings of plain text that the host's parsers share.

#include <string_view>
#include <vector>

namespace shell {

// `text` without the blanks (spaces, tabs, line ends) at either end.
std::string_view trimmed(std::string_view text);

// The text's lines, split at '\n', each without a trailing '\r'.
std::vector<std::string_view> linesOf(std::string_view text);

}  // namespace shell
