// The app as the Debian package installed it: /usr/bin/corvane under WebDriver
// in a throw-away desktop session, finding its worker in its own folder, with
// the stream server in LM Studio's place and a throw-away cluster. Run by
// installed_package.sh, which installs the package first and removes it after.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_session.h"
#include "process.h"
#include "webdriver.h"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstalledProgram = "/usr/bin/corvane";
constexpr const char* kInstalledDesktopFile = "/usr/share/applications/dev.corvane.app.desktop";
constexpr const char* kIdentifier = "dev.corvane.app";
constexpr auto kPatience = 30s;
constexpr const char* kAnswer = "SELECT name FROM customers ORDER BY id;";

std::string requiredEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set: run this test through with_postgres.sh and with_desktop.sh");
  }
  return value;
}

std::string xdotool(const std::vector<std::string>& args) {
  ChildProcess child(toolPath("xdotool"), args, currentEnvironment());
  if (!waitFor([&child] { return !child.running(); }, kPatience)) child.kill(SIGKILL);
  return child.finish().out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) found.push_back(line);
  return found;
}

// The value of `key` in a desktop file, or "" when it has none.
std::string desktopEntry(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// The answer's text put together from the relayed stream's content deltas.
std::string streamedContent(const std::string& relayed) {
  std::string content;
  for (const auto& line : lines(relayed)) {
    if (line.rfind("data: {", 0) != 0) continue;
    const json event = json::parse(line.substr(6));
    content += event.at("choices").at(0).at("delta").value("content", "");
  }
  return content;
}

class InstalledApp : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string host = requiredEnv("PGHOST"), port = requiredEnv("PGPORT"), user = requiredEnv("PGUSER"),
                      password = requiredEnv("PGPASSWORD"), database = requiredEnv("PGDATABASE");
    const Finished psql = run(toolPath("psql"), currentEnvironment(),
                              {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-c",
                               "CREATE TABLE customers (id int PRIMARY KEY, name text NOT NULL);"
                               "INSERT INTO customers VALUES (2, 'Grace Hopper'), (1, 'Ada Lovelace');"});
    ASSERT_EQ(psql.exitCode, 0) << psql.err;
    dbUrl_ = "host=" + host + " port=" + port + " user=" + user + " password=" + password + " dbname=" + database +
             " sslmode=disable";
    streamServer_ = std::make_unique<ChildProcess>(STREAM_SERVER_PATH, std::vector<std::string>{"--answer", kAnswer},
                                                   minimalEnvironment());
    const auto boundPort = streamServer_->readLine(10s);
    ASSERT_TRUE(boundPort) << "the stream server did not start: " << streamServer_->finish().err;
    lmStudioUrl_ = "http://127.0.0.1:" + *boundPort;
    driver_ = std::make_unique<WebDriver>();
  }

  void TearDown() override {
    session_.reset();
    driver_.reset();
    if (streamServer_) streamServer_->kill(SIGTERM);
  }

  json execute(const json& env) {
    return expectValueIn(*session_, "return await shell.helper.execute('binaries/sidecar', { env: args.env });",
                         {{"env", env}});
  }

  std::string dbUrl_, lmStudioUrl_;
  std::unique_ptr<ChildProcess> streamServer_;
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<WebDriverSession> session_;
};

TEST_F(InstalledApp, ShowsTheChecklistAndRunsAGeneratedQuery) {
  ASSERT_TRUE(fs::exists(kInstalledProgram)) << "the package is not installed";
  session_ = openApp(*driver_, kInstalledProgram);

  // A first start: the checklist, from the page embedded in the installed program.
  ASSERT_TRUE(waitFor(
      [this] {
        return session_->executeScript("return document.querySelector('.welcome-checklist') !== null").get<bool>();
      },
      kPatience))
      << "no checklist at a first start";

  // The window's class is what the desktop file's StartupWMClass names, in both
  // halves of WM_CLASS (xdotool's search ignores case, so xprop reads it).
  std::string window;
  ASSERT_TRUE(waitFor(
      [&window] {
        std::istringstream found(xdotool({"search", "--onlyvisible", "--name", "^Corvane$"}));
        found >> window;
        return !window.empty();
      },
      kPatience))
      << "no window titled Corvane is shown";
  const std::string startupClass = desktopEntry(kInstalledDesktopFile, "StartupWMClass");
  EXPECT_EQ(startupClass, kIdentifier);
  EXPECT_EQ(desktopEntry(kInstalledDesktopFile, "Icon"), kIdentifier);
  const Finished wmClass = run(toolPath("xprop"), currentEnvironment(), {"-id", window, "WM_CLASS"});
  EXPECT_EQ(wmClass.out, "WM_CLASS(STRING) = \"" + startupClass + "\", \"" + startupClass + "\"\n");

  // Generate: the installed worker relays the stream server's answer.
  const json generated = execute({{"CMD_TO_RUN", "oai"},
                                  {"ENDPOINT", lmStudioUrl_},
                                  {"API_KEY", "lm-studio"},
                                  {"REQUEST_BODY", R"({"model":"local","stream":true,"messages":[)"
                                                   R"({"role":"user","content":"Who are our customers?"}]})"}});
  ASSERT_EQ(generated.value("code", -1), 0) << generated.dump();
  const std::string sql = streamedContent(generated.value("stdout", ""));
  ASSERT_EQ(sql, kAnswer);

  // Execute: the installed worker runs that SQL against the cluster.
  const json executed = execute({{"CMD_TO_RUN", "execQuery"}, {"DB_URL", dbUrl_}, {"DB_QUERY", sql}});
  ASSERT_EQ(executed.value("code", -1), 0) << executed.dump();
  const json result = json::parse(executed.value("stdout", ""));
  EXPECT_EQ(result.at("error"), nullptr);
  EXPECT_EQ(result.at("columns"), json::array({"name"}));
  EXPECT_EQ(result.at("rows"), json::array({{{"name", "Ada Lovelace"}}, {{"name", "Grace Hopper"}}}));
}

}  // namespace
