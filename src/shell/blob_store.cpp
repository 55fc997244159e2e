#include "shell/blob_store.h"

#include <random>

namespace shell {

std::string BlobStore::put(std::string data) {
  // The id carries a random part so that a page cannot guess another run's blob
  // before its own turn; the counter keeps ids unique.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex_);
  std::string id = std::to_string(next_++) + "-" + std::to_string(random());
  blobs_.emplace(id, std::move(data));
  return id;
}

std::optional<std::string> BlobStore::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = blobs_.find(id);
  if (found == blobs_.end()) return std::nullopt;
  std::string data = std::move(found->second);
  blobs_.erase(found);
  return data;
}

}  // namespace shell
