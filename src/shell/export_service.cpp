#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/text.h"
#include "shell/atomic_file.h"
#include "shell/services.h"

namespace shell {

namespace fs = std::filesystem;

// One export under way: the file the user named and the temporary file that
// takes its place at the end. Writes of one session run one after another.
struct ExportService::Session {
  fs::path target;
  fs::path temporary;
  int fd = -1;
  std::mutex mutex;

  ~Session() { discard(); }

  void append(const std::string& text) {
    std::lock_guard lock(mutex);
    if (fd < 0) throw std::runtime_error("the export has already ended");
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t written = ::write(fd, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }

  // The whole file on disk, then in place of the named one in one step: a
  // reader never sees half an export under the chosen name. A file replaced
  // keeps its permissions: an export over a private file stays private.
  void complete() {
    std::lock_guard lock(mutex);
    if (fd < 0) throw std::runtime_error("the export has already ended");
    takeOverPermissions(fd, target);
    const bool synced = ::fsync(fd) == 0;
    const int syncError = errno;
    ::close(fd);
    fd = -1;
    if (!synced || ::rename(temporary.c_str(), target.c_str()) != 0) {
      const int error = synced ? errno : syncError;
      ::unlink(temporary.c_str());
      throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(error));
    }
  }

  void discard() {
    std::lock_guard lock(mutex);
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
    ::unlink(temporary.c_str());
  }
};

namespace {

// A hidden file beside the target, so the final rename stays on one file system.
std::shared_ptr<ExportService::Session> openBeside(const fs::path& target) {
  auto session = std::make_shared<ExportService::Session>();
  session->target = target;
  std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".part-XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
  // It stays private (mkostemp's 0600) while it is written; complete() gives
  // it the permissions of the file it replaces.
  session->fd = fd;
  session->temporary = name.data();
  return session;
}

}  // namespace

ExportService::ExportService(platform::Dialogs& dialogs) : dialogs_(dialogs) {}

ExportService::~ExportService() {
  // Exports the app quits in the middle of leave nothing behind.
  std::lock_guard lock(mutex_);
  for (auto& [id, session] : sessions_) session->discard();
}

std::shared_ptr<ExportService::Session> ExportService::session(const Json& args) {
  const std::string& id = stringArg(args, "id");
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) throw std::runtime_error("no export " + id + " is under way");
  return found->second;
}

void ExportService::call(const std::string& operation, const Json& args, Reply reply) {
  if (operation == "begin") {
    return dialogs_.chooseSaveFile(
        optionalStringArg(args, "title", "Export"), optionalStringArg(args, "suggestedName"),
        [this, reply](std::optional<std::string> chosen) {
          if (!chosen) return reply.resolve(nullptr);
          try {
            auto opened = openBeside(*chosen);
            std::lock_guard lock(mutex_);
            const std::string id = std::to_string(next_++);
            sessions_.emplace(id, opened);
            reply.resolve(Json{{"id", id}, {"path", *chosen}});
          } catch (const std::exception& error) {
            reply.reject(error.what());
          }
        });
  }
  const bool writes = operation == "write" || operation == "writeBase64";
  if (!writes && operation != "finish" && operation != "cancel") unknownOperation("export", operation);
  auto current = session(args);
  if (operation == "cancel" || operation == "finish") {
    std::lock_guard lock(mutex_);
    sessions_.erase(stringArg(args, "id"));
  }
  std::string text;
  if (operation == "write") {
    text = stringArg(args, "text");
  } else if (operation == "writeBase64") {
    // Bytes that are no text (an image) cross the bridge as base64.
    auto bytes = platform::fromBase64(stringArg(args, "base64"));
    if (!bytes) return reply.reject("the bytes to write are not valid base64");
    text = std::move(*bytes);
  }
  // Disk work stays off the main thread.
  runInBackground([writes, operation, current, text = std::move(text), reply] {
    try {
      if (writes) current->append(text);
      else if (operation == "finish") current->complete();
      else current->discard();
      reply.resolve(nullptr);
    } catch (const std::exception& error) {
      reply.reject(error.what());
    }
  });
}

}  // namespace shell
