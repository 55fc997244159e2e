#pragma once

// The real desktop app under WebDriver: opening it, and running scripts in its
// page against the page's own shell client (globalThis.corvaneShell).

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "webdriver.h"

namespace testing_support {

// Polls `condition` until it holds or `limit` passes; whether it held.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Starts `binary` under WebDriver and waits until its page has its shell client.
std::unique_ptr<WebDriverSession> openApp(WebDriver& driver, const std::filesystem::path& binary);

// What a call made in the page came to: its value, or the message it was refused with.
struct Outcome {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

// Runs `body` as an async function body in the page, with `shell` the page's
// client and `args` the given arguments.
Outcome callIn(WebDriverSession& session, const std::string& body, const nlohmann::json& args = nlohmann::json::object());

// The same, for a call that must go through: a refusal fails the test.
nlohmann::json expectValueIn(WebDriverSession& session, const std::string& body,
                             const nlohmann::json& args = nlohmann::json::object());

}  // namespace testing_support
