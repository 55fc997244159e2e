#pragma once

// Large payloads for the page (big replies, big event batches) wait here until
// the page fetches them from the app's own scheme. A big payload is cut into
// parts that the page fetches side by side (several times faster than one
// stream); each part is handed out once, and the payload is forgotten when all
// of its parts have been.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct BlobRef {
  std::string id;
  std::size_t parts = 1;
};

class BlobStore {
 public:
  // A part of roughly this size, at most kMaxParts of them.
  static constexpr std::size_t kPartSize = 2 * 1024 * 1024;
  static constexpr std::size_t kMaxParts = 8;

  // Keeps `data` (UTF-8 text: parts never split a character).
  BlobRef put(std::string data);
  // Gives one part, once.
  std::optional<std::string> take(const std::string& id, std::size_t part);
  // Forgets every blob: a new document cannot claim what the old one left.
  void clear();

 private:
  struct Blob {
    std::string data;
    std::vector<std::size_t> bounds;  // parts + 1 offsets
    std::vector<bool> taken;
    std::size_t left = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Blob> blobs_;
  std::uint64_t next_ = 1;
};

// Offsets cutting `text` into about `parts` pieces, none starting inside a
// UTF-8 sequence; parts + 1 values from 0 to the size.
std::vector<std::size_t> utf8PartBounds(const std::string& text, std::size_t parts);

}  // namespace shell
