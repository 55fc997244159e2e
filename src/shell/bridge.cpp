#include "shell/bridge.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "shell/json_text.h"

namespace shell {

namespace {

// Events gather for a few milliseconds so that a burst of output lines costs
// one script evaluation instead of thousands.
constexpr std::chrono::milliseconds kEventBatchDelay{8};
// A batch this large (with its attached texts) goes out at once rather than waiting.
constexpr std::size_t kEventBatchFlushSize = 4 * kInlinePayloadLimit;

}  // namespace

namespace {
std::mutex backgroundMutex;
std::condition_variable backgroundDone;
int backgroundTasks = 0;
}  // namespace

void runInBackground(std::function<void()> task) {
  {
    std::lock_guard lock(backgroundMutex);
    ++backgroundTasks;
  }
  std::thread([task = std::move(task)] {
    task();
    std::lock_guard lock(backgroundMutex);
    if (--backgroundTasks == 0) backgroundDone.notify_all();
  }).detach();
}

bool waitForBackgroundWork(std::chrono::milliseconds limit) {
  std::unique_lock lock(backgroundMutex);
  return backgroundDone.wait_for(lock, limit, [] { return backgroundTasks == 0; });
}

struct Reply::State {
  MainThread& mainThread;
  BlobStore& blobs;
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(MainThread& mainThread, BlobStore& blobs, Sink sink)
    : state_(std::make_shared<State>(mainThread, blobs, std::move(sink))) {}

std::string blobReplyText(const BlobRef& blob) { return Json{{"$blob", blob.id}, {"parts", blob.parts}}.dump(); }

void Reply::resolve(const Json& value) const {
  // Serialising happens on the caller's thread: a big result is escaped away
  // from the main thread.
  resolveJsonText(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Reply::resolveJsonText(std::string text) const {
  if (state_->answered.exchange(true)) return;
  if (text.size() > kInlinePayloadLimit) text = blobReplyText(state_->blobs.put(std::move(text)));
  state_->mainThread.post([state = state_, text = std::move(text)]() mutable { state->sink(true, std::move(text)); });
}

void Reply::reject(std::string message) const {
  if (state_->answered.exchange(true)) return;
  state_->mainThread.post(
      [state = state_, message = std::move(message)]() mutable { state->sink(false, std::move(message)); });
}

const std::string& stringArg(const Json& args, const char* name) {
  auto found = args.find(name);
  if (found == args.end() || !found->is_string()) {
    throw ArgumentError(std::string("invalid argument: ") + name + " must be a text");
  }
  return found->get_ref<const std::string&>();
}

std::string optionalStringArg(const Json& args, const char* name, std::string fallback) {
  auto found = args.find(name);
  if (found == args.end() || found->is_null()) return fallback;
  if (!found->is_string()) throw ArgumentError(std::string("invalid argument: ") + name + " must be a text");
  return found->get<std::string>();
}

bool boolArg(const Json& args, const char* name) {
  auto found = args.find(name);
  if (found == args.end() || !found->is_boolean()) {
    throw ArgumentError(std::string("invalid argument: ") + name + " must be true or false");
  }
  return found->get<bool>();
}

Bridge::Bridge(const Permissions& permissions, MainThread& mainThread, PageChannel& page)
    : permissions_(permissions), mainThread_(mainThread), page_(page) {}

void Bridge::addService(const std::string& name, Service& service) { services_[name] = &service; }

void Bridge::handleMessage(const Json& message, Reply reply) {
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    reply.reject("invalid call: expected {cmd, args}");
    return;
  }
  const auto& cmd = message["cmd"].get_ref<const std::string&>();
  static const Json kNoArgs = Json::object();
  auto args = message.find("args");
  const Json& callArgs = (args == message.end() || args->is_null()) ? kNoArgs : *args;
  if (!callArgs.is_object()) {
    reply.reject("invalid call: args of " + cmd + " must be an object");
    return;
  }
  dispatch(cmd, callArgs, std::move(reply));
}

void Bridge::dispatch(const std::string& cmd, const Json& args, Reply reply) {
  if (auto refusal = permissions_.checkOperation(cmd)) {
    reply.reject(*refusal);
    return;
  }
  if (cmd == "bridge.ready") {
    setPageReady(true);
    reply.resolve(nullptr);
    return;
  }
  auto dot = cmd.find('.');
  auto service = services_.find(std::string_view(cmd).substr(0, dot));
  if (dot == std::string::npos || service == services_.end()) {
    reply.reject("unknown operation " + cmd);
    return;
  }
  try {
    service->second->call(cmd.substr(dot + 1), args, reply);
  } catch (const std::exception& error) {
    reply.reject(error.what());
  }
}

void Bridge::emit(std::string_view event, const Json& payload) {
  emitJsonText(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Bridge::emitJsonText(std::string_view event, std::string_view payloadJson) {
  if (!pendingEvents_.empty()) pendingEvents_ += ',';
  pendingEvents_ += "{\"event\":";
  appendJsonString(pendingEvents_, event);
  pendingEvents_ += ",\"payload\":";
  pendingEvents_ += payloadJson;
  pendingEvents_ += '}';
  if (pendingEvents_.size() + pendingTextBytes_ >= kEventBatchFlushSize) {
    flush();
  } else {
    scheduleFlush();
  }
}

std::string Bridge::attachText(std::string text) {
  std::string id = "t" + std::to_string(nextTextId_++);
  pendingTextBytes_ += text.size();
  pendingTexts_.emplace_back(id, std::move(text));
  return "{\"$text\":\"" + id + "\"}";
}

void Bridge::setPageReady(bool ready) {
  pageReady_ = ready;
  if (ready) scheduleFlush();
}

void Bridge::scheduleFlush() {
  if (flushScheduled_ || !pageReady_) return;
  flushScheduled_ = true;
  mainThread_.postAfter(kEventBatchDelay, [this] {
    flushScheduled_ = false;
    flush();
  });
}

void Bridge::flush() {
  if (!pageReady_ || pendingEvents_.empty()) return;
  std::string batch = "[" + std::exchange(pendingEvents_, {}) + "]";
  pendingTextBytes_ = 0;
  if (!pendingTexts_.empty() || batch.size() > kInlinePayloadLimit) {
    page_.deliverTexts(std::move(batch), std::exchange(pendingTexts_, {}));
  } else {
    page_.evaluateScript("window.__corvaneReceive(" + batch + ");void 0");
  }
}

}  // namespace shell
