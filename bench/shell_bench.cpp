// Benchmark of the shell's helper-output transfer: from the start of a helper
// run in the page to the page holding all of its output, beside the same bytes
// piped through `cat` in the same run. Runs the real desktop application under
// WebDriver inside a throw-away desktop session and PostgreSQL cluster
// (make bench).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "process.h"
#include "webdriver.h"

namespace {

using bench::median;
using nlohmann::json;
using testing_support::ChildProcess;

constexpr int kRuns = 5;
constexpr long kBigLineBytes = 20'000'000;
constexpr long kShortLines = 100'000;
constexpr long kShortLineBytes = 20;

// Wall time of `sidecar | cat > /dev/null` with the run's variables: the raw transfer.
double pipedThroughCat(const json& variables) {
  testing_support::Environment environment = testing_support::minimalEnvironment();
  for (auto& [name, value] : variables.items()) environment[name] = value.get<std::string>();
  auto start = std::chrono::steady_clock::now();
  testing_support::run("/bin/sh", environment, {"-c", "\"$0\" | cat > /dev/null", SIDECAR_PATH});
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// In the page: runs the helper, and meanwhile measures the longest gap between
// timer ticks on the page's thread and the slowest bridge round trip.
constexpr const char* kRunInPage = R"js(
const [mode, variables, done] = arguments;
const shell = globalThis.corvaneShell;
let longestGap = 0, last = performance.now();
const ticker = setInterval(() => { const now = performance.now(); longestGap = Math.max(longestGap, now - last); last = now; }, 4);
let slowestCall = 0, pinging = true;
(async () => { while (pinging) { const t = performance.now(); await shell.app.getName(); slowestCall = Math.max(slowestCall, performance.now() - t); } })();
const finish = (result) => { pinging = false; clearInterval(ticker); done({ ...result, longestGap, slowestCall }); };
const start = performance.now();
if (mode === 'collect') {
  shell.helper.execute('binaries/sidecar', { env: variables }).then(
    (r) => finish({ ms: performance.now() - start, bytes: r.stdout.length, lines: 1, code: r.code }),
    (e) => finish({ error: String(e) }));
} else {
  let lines = 0, bytes = 0;
  shell.helper.spawn('binaries/sidecar', { env: variables, onLine: ({ line }) => { lines++; bytes += line.length + 1; } })
    .then((run) => run.done)
    .then((end) => finish({ ms: performance.now() - start, bytes, lines, code: end.code }),
          (e) => finish({ error: String(e) }));
}
)js";

struct Case {
  const char* name;
  const char* mode;
  json variables;
};

void report(testing_support::WebDriverSession& session, const Case& c) {
  std::vector<double> page, raw, gaps, calls;
  json last;
  for (int i = 0; i < kRuns; ++i) {
    last = session.executeAsyncScript(kRunInPage, json::array({c.mode, c.variables}));
    if (last.contains("error")) throw std::runtime_error(std::string(c.name) + ": " + last["error"].get<std::string>());
    page.push_back(last["ms"].get<double>());
    gaps.push_back(last["longestGap"].get<double>());
    calls.push_back(last["slowestCall"].get<double>());
    raw.push_back(pipedThroughCat(c.variables));
  }
  double target = 2 * median(raw) + 100;
  std::printf("%-34s page %8.1f ms | cat %7.1f ms | target %7.1f ms %s | %ld lines, %.1f MB | "
              "page stall max %.0f ms, bridge call max %.0f ms (medians of %d)\n",
              c.name, median(page), median(raw), target, median(page) <= target ? "met" : "MISSED",
              last["lines"].get<long>(), last["bytes"].get<double>() / 1e6, median(gaps), median(calls), kRuns);
}

}  // namespace

int main() {
  try {
    const std::string dbUrl = bench::databaseUrl();
    ChildProcess server(STREAM_SERVER_PATH, {}, testing_support::minimalEnvironment());
    auto port = server.readLine(std::chrono::seconds(10));
    if (!port) throw std::runtime_error("the stream server gave no port");

    testing_support::WebDriver driver;
    testing_support::WebDriverSession session(driver, {CORVANE_PATH, {}, std::chrono::seconds(300)});
    session.executeAsyncScript("const done = arguments[0]; (async () => { while (!globalThis.corvaneShell) await new Promise(r => setTimeout(r, 20)); done(true); })();");

    const std::string bigQuery = "select repeat('x', " + std::to_string(kBigLineBytes) + ") as big";
    const std::string bulkPath = "/bulk/" + std::to_string(kShortLines * kShortLineBytes);
    // The result path's transport alone: the line form of result_bench's large case, no grid.
    const std::string lineQuery = "select g as id, md5(g::text) as hash, g * 0.5::float8 as f, g % 3 = 0 as flag from generate_series(1, 1000000) g";
    const Case cases[] = {
        {"1,000,000 rows x 4 as lines, events", "events",
         {{"CMD_TO_RUN", "execQuery"}, {"DB_URL", dbUrl}, {"DB_QUERY", lineQuery}, {"RESULT_FORM", "lines"}}},
        {"one line of 20 MB, run-and-collect", "collect",
         {{"CMD_TO_RUN", "execQuery"}, {"DB_URL", dbUrl}, {"DB_QUERY", bigQuery}}},
        {"100,000 short line events", "events",
         {{"CMD_TO_RUN", "oai"}, {"ENDPOINT", "http://127.0.0.1:" + *port + bulkPath}, {"API_KEY", "bench"},
          {"REQUEST_BODY", "{}"}}},
    };
    std::printf("Helper output into the page (corvane under Xvfb) beside `sidecar | cat`; target 2 x cat + 100 ms\n");
    for (const auto& c : cases) report(session, c);
    server.kill(SIGTERM);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "shell_bench: %s\n", error.what());
    return 1;
  }
}
