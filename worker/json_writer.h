#pragma once

#include <string_view>

#include "output.h"

// Appends `text` as a JSON string: quotes, the usual escapes, control
// characters as \u00XX, U+2028 and U+2029 escaped so the line is also safe as
// script text. Bytes that are not valid UTF-8 each become U+FFFD, so the
// document is always valid UTF-8 whatever the server or the bytes held.
void appendJsonString(OutputBuffer& out, std::string_view text);
