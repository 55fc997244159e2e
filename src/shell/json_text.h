#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace shell {

// Appends `text` (valid UTF-8) as a JSON string literal. Helper output can be
// tens of megabytes on one line: this copies runs that need no escape in one
// go, several times faster than a general JSON serialiser.
void appendJsonString(std::string& out, std::string_view text);

// What a message between page and host may hold. Web content crashes on
// values nested tens of thousands of levels deep, so both sides refuse such a
// message from its text, before it is parsed into objects. The size allows
// long SQL scripts and request bodies handed to the worker.
constexpr std::size_t kMaxMessageDepth = 64;
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// Whether the arrays and objects of a JSON text nest at most `limit` deep.
// Counts brackets outside strings without parsing; a malformed text is left
// for the parser to refuse.
bool jsonNestingWithin(std::string_view text, std::size_t limit);

}  // namespace shell
