#include "webdriver.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <utility>


namespace testing_support {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// What the W3C protocol calls an element reference's key.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::filesystem::path findDriverBinary() {
  std::vector<std::filesystem::path> candidates{"/usr/bin/WebKitWebDriver"};
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", ignored)) {
    candidates.push_back(entry.path() / "webkit2gtk-4.1" / "WebKitWebDriver");
  }
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("WebKitWebDriver not found: install webkit2gtk-driver (scripts/install-deps.sh)");
}

// A loopback port nobody listens on right now.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("cannot find a free loopback port");
  return ntohs(address.sin_port);
}

struct HttpReply {
  long status = 0;
  std::string body;
};

std::size_t appendToString(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

void initCurlOnce() {
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

HttpReply httpRequest(const std::string& method, const std::string& url, const std::string* body,
                      std::chrono::seconds limit) {
  initCurlOnce();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw WebDriverError("transport", "curl_easy_init failed");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8"), curl_slist_free_all);
  HttpReply reply;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // the driver is on loopback; ignore any proxy settings
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(limit.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendToString);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  if (body != nullptr) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  const CURLcode result = curl_easy_perform(handle);
  if (result != CURLE_OK) {
    throw WebDriverError("transport", method + " " + url + ": " + curl_easy_strerror(result));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

json valueOrThrow(const std::string& what, const HttpReply& reply) {
  json parsed = json::parse(reply.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value")) {
    throw WebDriverError("transport", what + ": HTTP " + std::to_string(reply.status) + " " + reply.body);
  }
  json value = std::move(parsed["value"]);
  // Errors come with a failure status; a script's own result may well hold an "error" key.
  if (reply.status >= 400) {
    const std::string code = value.value("error", "unknown error");
    throw WebDriverError(code, what + ": " + value.value("message", reply.body));
  }
  return value;
}

}  // namespace

WebDriver::WebDriver() {
  // The port was free a moment ago; another process may take it first, so retry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start(freeLoopbackPort())) {
      relay_ = std::thread([this] { relayOutput(); });
      return;
    }
  }
  throw std::runtime_error("WebKitWebDriver did not start");
}

bool WebDriver::start(int port) {
  const std::string driver = findDriverBinary();
  // Through sh so that standard error joins standard output and both can be relayed in order.
  process_ = std::make_unique<ChildProcess>(
      "/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" \"$1\" 2>&1", driver, "--port=" + std::to_string(port)},
      currentEnvironment());
  baseUrl_ = "http://127.0.0.1:" + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline && process_->running()) {
    try {
      const json status = valueOrThrow("status", httpRequest("GET", baseUrl_ + "/status", nullptr, 5s));
      if (status.value("ready", false)) return true;
    } catch (const WebDriverError&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(50ms);
  }
  process_->kill(SIGKILL);
  const Finished finished = process_->finish();
  std::cerr << "[driver] did not answer on port " << port << ": " << finished.out << finished.err;
  process_.reset();
  return false;
}

void WebDriver::relayOutput() {
  auto deadline = std::chrono::steady_clock::time_point::max();
  while (std::chrono::steady_clock::now() < deadline) {
    // Only this thread touches the process once it runs, so it also asks it to stop.
    if (stopping_ && deadline == std::chrono::steady_clock::time_point::max()) {
      process_->kill(SIGTERM);
      deadline = std::chrono::steady_clock::now() + 5s;
    }
    if (const auto line = process_->readLine(200ms)) {
      std::cerr << "[driver] " << *line << '\n';
      const std::lock_guard<std::mutex> lock(linesMutex_);
      lines_.push_back(*line);
      continue;
    }
    if (!process_->running()) return;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> WebDriver::outputLines() const {
  const std::lock_guard<std::mutex> lock(linesMutex_);
  return lines_;
}

WebDriver::~WebDriver() {
  stopping_ = true;
  relay_.join();
}

json WebDriver::command(const std::string& method, const std::string& path, const json& body,
                        std::chrono::seconds limit) {
  const std::string what = method + " " + path;
  if (body.is_null()) return valueOrThrow(what, httpRequest(method, baseUrl_ + path, nullptr, limit));
  const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return valueOrThrow(what, httpRequest(method, baseUrl_ + path, &text, limit));
}

WebDriverSession::WebDriverSession(WebDriver& driver, const SessionOptions& options) : driver_(driver) {
  json args = json::array({"--automation"});
  for (const auto& extra : options.extraArgs) args.push_back(extra);
  // No browserName: WebKitWebDriver would compare it with the program's own application name.
  const json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions",
           {{"binary", std::filesystem::absolute(options.binary).string()}, {"args", args}}}}}}}};
  const json created = driver_.command("POST", "/session", capabilities, 90s);
  id_ = created.at("sessionId").get<std::string>();
  const auto scriptMs = std::chrono::duration_cast<std::chrono::milliseconds>(options.scriptTimeout).count();
  command("POST", "/timeouts", {{"script", scriptMs}});
}

WebDriverSession::~WebDriverSession() {
  try {
    close();
  } catch (const std::exception& error) {
    std::cerr << "[driver] ending the session failed: " << error.what() << '\n';
  }
}

void WebDriverSession::close() {
  if (id_.empty()) return;
  const std::string id = std::exchange(id_, std::string());
  driver_.command("DELETE", "/session/" + id, nullptr, 30s);
}

json WebDriverSession::command(const std::string& method, const std::string& path, const json& body) {
  if (id_.empty()) throw WebDriverError("invalid session id", "the session was closed");
  // Longer than the script timeout, so that the driver reports a slow script itself.
  return driver_.command(method, "/session/" + id_ + path, body, 180s);
}

json WebDriverSession::executeScript(const std::string& script, const json& args) {
  return command("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

json WebDriverSession::executeAsyncScript(const std::string& script, const json& args) {
  return command("POST", "/execute/async", {{"script", script}, {"args", args}});
}

std::string WebDriverSession::findElement(const std::string& cssSelector) {
  const json found = command("POST", "/element", {{"using", "css selector"}, {"value", cssSelector}});
  return found.at(kElementKey).get<std::string>();
}

std::string WebDriverSession::activeElement() {
  return command("GET", "/element/active").at(kElementKey).get<std::string>();
}

void WebDriverSession::click(const std::string& element) {
  command("POST", "/element/" + element + "/click", json::object());
}

void WebDriverSession::sendKeys(const std::string& element, const std::string& text) {
  command("POST", "/element/" + element + "/value", {{"text", text}});
}

std::string WebDriverSession::title() {
  return command("GET", "/title").get<std::string>();
}

std::string WebDriverSession::url() {
  return command("GET", "/url").get<std::string>();
}

std::optional<std::string> elementIdIn(const json& value) {
  if (!value.is_object() || !value.contains(kElementKey)) return std::nullopt;
  return value[kElementKey].get<std::string>();
}

}  // namespace testing_support
