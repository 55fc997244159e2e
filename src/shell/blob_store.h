#pragma once

// Large payloads for the page (big replies, big event batches) wait here until
// the page fetches them from the app's own scheme; each is handed out once.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace shell {

class BlobStore {
 public:
  // Keeps `data` and gives the id under which the page fetches it.
  std::string put(std::string data);
  // Gives the blob and forgets it.
  std::optional<std::string> take(const std::string& id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> blobs_;
  std::uint64_t next_ = 1;
};

}  // namespace shell
