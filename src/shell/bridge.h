#pragma once

// The page's only way into the host: calls with asynchronous replies, and
// events pushed back to the page. Every call passes the permission check
// before a service sees it; replies and events always reach the page on the
// main thread, in order.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/blob_store.h"
#include "shell/permissions.h"

namespace shell {

using Json = nlohmann::json;

// Runs work on the thread that owns the window and the page.
class MainThread {
 public:
  virtual ~MainThread() = default;
  // Safe to call from any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// Runs blocking work (file I/O, HTTP) away from the main thread.
void runInBackground(std::function<void()> task);
// Waits, at most `limit`, for background work still running (a file being
// written when the application quits); true when none is left.
bool waitForBackgroundWork(std::chrono::milliseconds limit);

// The page side of the bridge, as the platform's web view offers it.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  // Evaluates a script in the page; main thread only.
  virtual void evaluateScript(const std::string& script) = 0;
  // Calls `window.__corvaneReceiveTexts(events, texts)` in the page with an
  // event batch's JSON text and the long texts it refers to (id -> text), all
  // as strings: the web view copies them into the page as they are, with no
  // script to parse and no request for the page to make. Main thread only.
  virtual void deliverTexts(std::string events, std::vector<std::pair<std::string, std::string>> texts) = 0;
};

// A reply larger than this goes to the page as a blob that it fetches; an
// event batch or output line larger than this goes to it by `deliverTexts`.
inline constexpr std::size_t kInlinePayloadLimit = 256 * 1024;

// The reply that stands for a blob: {"$blob": id, "parts": n}.
std::string blobReplyText(const BlobRef& blob);

// The answer to one call. Copies share one state; the first answer wins.
// Answering may happen on any thread.
class Reply {
 public:
  // `ok` with the reply's JSON text, or not `ok` with the error message.
  using Sink = std::function<void(bool ok, std::string payload)>;

  Reply(MainThread& mainThread, BlobStore& blobs, Sink sink);
  void resolve(const Json& value) const;
  // `jsonText` is already a JSON text (built by hand for big values).
  void resolveJsonText(std::string jsonText) const;
  void reject(std::string message) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Raised by services for bad or missing arguments; becomes the call's error.
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
const std::string& stringArg(const Json& args, const char* name);
std::string optionalStringArg(const Json& args, const char* name, std::string fallback = {});
bool boolArg(const Json& args, const char* name);

class Service {
 public:
  virtual ~Service() = default;
  // `operation` is the part after the service's name; the permission check has passed.
  virtual void call(const std::string& operation, const Json& args, Reply reply) = 0;
};

class Bridge {
 public:
  Bridge(const Permissions& permissions, MainThread& mainThread, PageChannel& page);

  void addService(const std::string& name, Service& service);

  // One call of the page: {"cmd": "service.operation", "args": {...}}.
  void handleMessage(const Json& message, Reply reply);

  // Queues an event for the page; main thread only. Events produced before the
  // page is ready wait for it.
  void emit(std::string_view event, const Json& payload);
  // Same, with the payload already a JSON text.
  void emitJsonText(std::string_view event, std::string_view payloadJson);

  // Keeps a long text to go out with the next event batch, beside it rather
  // than inside it as an escaped JSON string; returns the JSON that stands
  // for it in an event's payload: {"$text": id}. Main thread only.
  std::string attachText(std::string text);

  // The page has installed its receivers (or is being replaced by a new load).
  void setPageReady(bool ready);

 private:
  void dispatch(const std::string& cmd, const Json& args, Reply reply);
  void scheduleFlush();
  void flush();

  const Permissions& permissions_;
  MainThread& mainThread_;
  PageChannel& page_;
  std::map<std::string, Service*, std::less<>> services_;

  bool pageReady_ = false;
  bool flushScheduled_ = false;
  std::string pendingEvents_;  // comma-separated JSON objects
  std::vector<std::pair<std::string, std::string>> pendingTexts_;
  std::size_t pendingTextBytes_ = 0;
  std::uint64_t nextTextId_ = 1;
};

}  // namespace shell
