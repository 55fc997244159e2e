#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace updater {

class DownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The body of a GET of `url` (http or https, no redirects), at most `limit`
// bytes. Throws DownloadError when anything goes wrong: no connection, an
// HTTP error status, a body cut short or too long.
std::string download(const std::string& url, std::size_t limit);

}  // namespace updater
