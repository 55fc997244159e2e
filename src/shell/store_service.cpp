#include <cstdio>

#include "shell/atomic_file.h"
#include "shell/services.h"

namespace shell {

StoreService::StoreService(std::filesystem::path file) : file_(std::move(file)) { load(); }

void StoreService::load() {
  std::error_code missing;
  if (!std::filesystem::exists(file_, missing)) return;
  try {
    Json stored = Json::parse(readWholeFile(file_));
    if (stored.is_object()) {
      for (auto& [key, value] : stored.items()) {
        if (value.is_string()) values_[key] = value;
      }
    }
  } catch (const std::exception& error) {
    // A damaged store starts empty; the next write replaces it.
    std::fprintf(stderr, "key-value store %s unreadable, starting empty: %s\n", file_.c_str(), error.what());
  }
}

void StoreService::call(const std::string& operation, const Json& args, Reply reply) {
  const std::string& key = stringArg(args, "key");
  if (operation == "get") {
    auto found = values_.find(key);
    return reply.resolve(found == values_.end() ? Json(nullptr) : *found);
  }
  if (operation == "set") values_[key] = stringArg(args, "value");
  else if (operation == "remove") values_.erase(key);
  else unknownOperation("store", operation);
  // The document in memory changes at once (reads see it); the file follows in
  // the background. Writers take turns, and a snapshot older than one already
  // written is skipped, so the file ends holding the latest document.
  auto snapshot = std::make_shared<std::string>(values_.dump(2));
  std::uint64_t sequence = ++lastSequence_;
  runInBackground([this, snapshot, sequence, reply] {
    std::lock_guard lock(writeMutex_);
    if (sequence < writtenSequence_) return reply.resolve(nullptr);
    try {
      std::filesystem::create_directories(file_.parent_path());
      writeFileAtomically(file_, *snapshot);
      writtenSequence_ = sequence;
      reply.resolve(nullptr);
    } catch (const std::exception& error) {
      reply.reject(error.what());
    }
  });
}

}  // namespace shell
