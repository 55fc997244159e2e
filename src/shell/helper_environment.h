#pragma once

// The environment a helper program starts with. It is built from scratch
// rather than the host's own environment merged with the page's: the page may
// name only the variables the manifest allows (checked by Permissions), and
// from the user's environment only what the worker's libraries read is passed
// on (libpq's PG* settings and ~/.pgpass, proxies and CA files for libcurl,
// the locale and time zone). Nothing that changes how a program is loaded or
// where it writes (LD_*, MALLOC_*, GIO_*) gets through.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

bool isPassedThroughVariable(std::string_view name);

// `inherited` holds "NAME=value" entries (the host's environment); `requested`
// the page's variables, already checked. The page's values win.
std::vector<std::string> helperEnvironment(const std::vector<std::string>& inherited,
                                           const std::map<std::string, std::string>& requested);

}  // namespace shell
