#include "app_session.h"

#include <gtest/gtest.h>

namespace testing_support {

namespace {

using nlohmann::json;

// The page-side frame around a test's script.
constexpr const char* kCallPrefix = R"JS(
const done = arguments[arguments.length - 1];
const args = arguments[0];
const shell = globalThis.corvaneShell;
(async () => {
)JS";
constexpr const char* kCallSuffix = R"JS(
})().then(
  (value) => done({ ok: true, value: value === undefined ? null : value }),
  (error) => done({ ok: false, error: error instanceof Error ? error.message : String(error) }));
)JS";

}  // namespace

std::unique_ptr<WebDriverSession> openApp(WebDriver& driver, const std::filesystem::path& binary) {
  auto session = std::make_unique<WebDriverSession>(driver, SessionOptions{binary, {}, std::chrono::seconds(60)});
  // The session can start before the page has run its module script.
  const bool ready = waitFor(
      [&session] {
        return session
            ->executeScript("return document.readyState === 'complete' && typeof globalThis.corvaneShell === 'object'")
            .get<bool>();
      },
      std::chrono::seconds(30));
  if (!ready) {
    throw std::runtime_error("the page never exposed corvaneShell; at " + session->url() + ": " +
                             session->executeScript("return document.documentElement.outerHTML").dump());
  }
  return session;
}

Outcome callIn(WebDriverSession& session, const std::string& body, const json& args) {
  try {
    const json reply = session.executeAsyncScript(kCallPrefix + body + kCallSuffix, json::array({args}));
    if (reply.value("ok", false)) return {true, reply.at("value"), ""};
    return {false, nullptr, reply.value("error", reply.dump())};
  } catch (const WebDriverError& error) {
    ADD_FAILURE() << "WebDriver failed running:\n" << body << "\n" << error.what();
    return {false, nullptr, "<no answer from the page>"};
  }
}

json expectValueIn(WebDriverSession& session, const std::string& body, const json& args) {
  Outcome outcome = callIn(session, body, args);
  if (!outcome.ok) ADD_FAILURE() << "refused: " << outcome.error << "\nscript: " << body;
  return outcome.value;
}

}  // namespace testing_support
