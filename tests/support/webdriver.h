#pragma once

// A small WebDriver client for driving a WebKitGTK program end to end:
// starts WebKitWebDriver on a free loopback port and opens sessions on a
// given browser binary (one started with --automation).

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace testing_support {

// A failed WebDriver command: `code` is WebDriver's error code ("javascript error",
// "no such element", ...) or "transport" when the driver could not be reached.
class WebDriverError : public std::runtime_error {
 public:
  WebDriverError(std::string code, const std::string& message)
      : std::runtime_error(code + ": " + message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The WebKitWebDriver process. Its output and the browser's (which inherits
// it) go to this process's standard error, prefixed, so a failing test shows them.
class WebDriver {
 public:
  WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;
  ~WebDriver();

  // One command; gives the reply's "value" or throws WebDriverError.
  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                         std::chrono::seconds limit = std::chrono::seconds(120));
  const std::string& baseUrl() const { return baseUrl_; }
  // Every line the driver and the programs it started have written so far
  // (their standard output and error), in order.
  std::vector<std::string> outputLines() const;

 private:
  bool start(int port);
  void relayOutput();

  mutable std::mutex linesMutex_;
  std::vector<std::string> lines_;  // guarded by linesMutex_
  std::unique_ptr<ChildProcess> process_;
  std::thread relay_;
  std::atomic<bool> stopping_{false};
  std::string baseUrl_;
};

struct SessionOptions {
  std::filesystem::path binary;            // absolute path of the program to drive
  std::vector<std::string> extraArgs;      // after --automation
  std::chrono::seconds scriptTimeout{60};  // for executeAsyncScript
};

// One automation session: starts the program, ends it when destroyed.
class WebDriverSession {
 public:
  WebDriverSession(WebDriver& driver, const SessionOptions& options);
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;
  ~WebDriverSession();

  // Runs `script` as a function body with `args` as `arguments`; gives what it returns.
  nlohmann::json executeScript(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Same, but the result is what the script passes to its last argument, the callback.
  nlohmann::json executeAsyncScript(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

  // Element ids as WebDriver hands them out.
  std::string findElement(const std::string& cssSelector);
  // The element that has the keyboard focus (the body when none has).
  std::string activeElement();
  void click(const std::string& element);
  // Typed as key presses; `text` may hold the codes of WebKeys.
  void sendKeys(const std::string& element, const std::string& text);

  std::string title();
  std::string url();

  // Ends the session now (the program quits); the destructor then does nothing.
  void close();
  const std::string& id() const { return id_; }

 private:
  nlohmann::json command(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);

  WebDriver& driver_;
  std::string id_;
};

// The element id a script returned; nothing when the value is no element.
std::optional<std::string> elementIdIn(const nlohmann::json& value);

// WebDriver's codes for keys without a character, for sendKeys. A modifier stays
// down until kNull or the end of the text.
namespace WebKeys {
inline constexpr const char* kNull = "\uE000";
inline constexpr const char* kBackspace = "\uE003";
inline constexpr const char* kShift = "\uE008";
inline constexpr const char* kControl = "\uE009";
inline constexpr const char* kEscape = "\uE00C";
}  // namespace WebKeys

}  // namespace testing_support
