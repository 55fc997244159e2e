#include "shell/blob_store.h"

#include <algorithm>
#include <random>

namespace shell {

std::vector<std::size_t> utf8PartBounds(const std::string& text, std::size_t parts) {
  std::vector<std::size_t> bounds{0};
  for (std::size_t i = 1; i < parts; ++i) {
    std::size_t cut = std::max(bounds.back(), text.size() * i / parts);
    // Continuation bytes (10xxxxxx) belong to the character before them.
    while (cut > bounds.back() && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    bounds.push_back(cut);
  }
  bounds.push_back(text.size());
  return bounds;
}

BlobRef BlobStore::put(std::string data) {
  // The id carries a random part so that one blob's id says nothing about the next.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::size_t parts = std::clamp<std::size_t>((data.size() + kPartSize - 1) / kPartSize, 1, kMaxParts);
  Blob blob;
  blob.bounds = utf8PartBounds(data, parts);
  blob.taken.assign(parts, false);
  blob.left = parts;
  blob.data = std::move(data);
  std::lock_guard lock(mutex_);
  std::string id = std::to_string(next_++) + "-" + std::to_string(random());
  blobs_.emplace(id, std::move(blob));
  return {id, parts};
}

std::optional<std::string> BlobStore::take(const std::string& id, std::size_t part) {
  std::lock_guard lock(mutex_);
  auto found = blobs_.find(id);
  if (found == blobs_.end()) return std::nullopt;
  Blob& blob = found->second;
  if (part >= blob.taken.size() || blob.taken[part]) return std::nullopt;
  blob.taken[part] = true;
  std::string slice = blob.data.substr(blob.bounds[part], blob.bounds[part + 1] - blob.bounds[part]);
  if (--blob.left == 0) blobs_.erase(found);
  return slice;
}

void BlobStore::clear() {
  std::lock_guard lock(mutex_);
  blobs_.clear();
}

}  // namespace shell
