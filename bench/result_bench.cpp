// Benchmark of the result path in the real application: from the Execute
// press to the first row painted and to the last row in (the busy state's
// end), beside `sidecar` alone on the same query in the same run, with the
// page's own stage times. Runs the desktop application under WebDriver inside
// a throw-away desktop session and PostgreSQL cluster (make bench).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "process.h"
#include "webdriver.h"

namespace {

using bench::env;
using bench::median;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kRuns = 3;

// The whole machine's processor time so far, every core summed, in
// milliseconds: what a run costs beside how long it takes.
double machineBusyMs() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
  return (user + nice + system + irq + softirq) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor time so far of every thread alive on the machine, in
// milliseconds, keyed "process: thread". Threads that end in between (the
// worker, the server's backend for its connection) are not in it.
std::map<std::string, double> threadBusyMs() {
  std::map<std::string, double> busy;
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code ignored;
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string processName;
    std::getline(std::ifstream(process.path() / "comm"), processName);
    for (const auto& task : fs::directory_iterator(process.path() / "task", ignored)) {
      std::string stat;
      std::getline(std::ifstream(task.path() / "stat"), stat);
      // "pid (name) state ppid ..." where the name may hold spaces and parentheses.
      const std::size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      double user = 0, system = 0;
      for (int index = 3; fields >> field; ++index) {
        if (index == 14) user = std::stod(field);
        if (index == 15) {
          system = std::stod(field);
          break;
        }
      }
      busy[processName + ": " + stat.substr(open + 1, close - open - 1)] += (user + system) * tick;
    }
  }
  return busy;
}

// The threads that took at least `minimumMs` of processor time per run (or
// frame) between two readings, busiest first.
std::string busiestThreads(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
                           int runs, double minimumMs = 10) {
  std::vector<std::pair<double, std::string>> deltas;
  for (const auto& [name, ms] : after) {
    const auto earlier = before.find(name);
    const double delta = (ms - (earlier == before.end() ? 0.0 : earlier->second)) / runs;
    if (delta >= minimumMs) deltas.emplace_back(delta, name);
  }
  std::sort(deltas.rbegin(), deltas.rend());
  std::string text;
  for (const auto& [ms, name] : deltas) {
    char figure[32];
    std::snprintf(figure, sizeof figure, " %.*f ms", ms < 10 ? 1 : 0, ms);
    text += (text.empty() ? "" : ",") + std::string(" ") + name + figure;
  }
  return text.empty() ? " none" : text;
}

struct WorkerAlone {
  double firstRowsMs = 0;  // the first batch of rows on standard output
  double totalMs = 0;      // the end of the run
  double megabytes = 0;
};

// `sidecar` with the variables the page gives it, its output read through a pipe.
WorkerAlone runWorker(const std::string& dbUrl, const std::string& sql, long rowLimit) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    setenv("CMD_TO_RUN", "execQuery", 1);
    setenv("DB_URL", dbUrl.c_str(), 1);
    setenv("DB_QUERY", sql.c_str(), 1);
    setenv("RESULT_FORM", "lines", 1);
    setenv("DB_READ_ONLY", "1", 1);
    setenv("ROW_LIMIT", std::to_string(rowLimit).c_str(), 1);
    execl(SIDECAR_PATH, SIDECAR_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  WorkerAlone measured;
  std::string pending;
  bool sawRows = false;
  char buffer[1 << 16];
  std::size_t bytes = 0;
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
    bytes += static_cast<std::size_t>(got);
    if (!sawRows) {
      pending.append(buffer, static_cast<std::size_t>(got));
      const std::size_t batch = pending.find("\n{\"count\":");
      if (batch != std::string::npos && pending.find('\n', batch + 1) != std::string::npos) {
        sawRows = true;
        measured.firstRowsMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      }
    }
  }
  close(out[0]);
  waitpid(child, nullptr, 0);
  measured.totalMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  measured.megabytes = static_cast<double>(bytes) / 1e6;
  return measured;
}

// In the page: types the SQL, presses Execute, and times the first row painted
// of the new result and the end of the busy state, with the stage times the
// page records (parse, widths) and the batches that came.
constexpr const char* kExecuteInPage = R"js(
const [sql, done] = arguments;
const box = document.querySelector('#sql');
// While a run is on, the form shows a Stop button in place of Execute: look the button up each time.
const button = () => document.querySelector('form:has(#sql) .query-form-button');
const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
setValue.call(box, sql);
box.dispatchEvent(new Event('input', { bubbles: true }));
const before = document.querySelector('.workspace-result');
performance.clearMeasures();
const afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => resolve(performance.now());
  channel.port2.postMessage(null);
}));
let firstRow = null, firstRowSeen = null, allIn = null;
// The page's busy time: the gaps of a message loop beyond a frame's length are
// time the page spent on its own work rather than waiting for the host.
let busyMs = 0, probing = true, lastTick = performance.now();
const probe = new MessageChannel();
probe.port1.onmessage = () => {
  const now = performance.now();
  if (now - lastTick > 16) busyMs += now - lastTick;
  lastTick = now;
  if (probing) setTimeout(() => probe.port2.postMessage(null), 4);
};
probe.port2.postMessage(null);
const finish = () => {
  observer.disconnect();
  probing = false;
  const sum = (name) => performance.getEntriesByName(name).reduce((total, entry) => total + entry.duration, 0);
  const parses = performance.getEntriesByName('result: parse');
  const delivers = performance.getEntriesByName('bridge: deliver');
  done({
    firstRowMs: firstRow - start, allInMs: allIn - start, firstRowSeenMs: firstRowSeen - start,
    parseMs: sum('result: parse'), widthsMs: sum('result: widths'), batches: parses.length,
    deliverMs: sum('bridge: deliver'), busyMs,
    firstParseEndMs: parses.length > 0 ? parses[0].startTime + parses[0].duration - start : null,
    lastParseEndMs: parses.length > 0 ? parses[parses.length - 1].startTime + parses[parses.length - 1].duration - start : null,
    // When each event batch reached the page after the press, and how long handing it out took.
    batchTimes: delivers.map((d) => Math.round(d.startTime - start) + '+' + Math.round(d.duration)).join(' '),
    summary: document.querySelector('.result-summary')?.textContent ?? null,
    error: document.querySelector('.error-panel')?.textContent ?? null,
  });
};
const check = () => {
  const current = document.querySelector('.workspace-result');
  if (firstRowSeen === null && current && current !== before && current.querySelector('.grid-row')) {
    firstRowSeen = performance.now();
    afterPaint().then((t) => { firstRow = t; if (allIn !== null) finish(); });
  }
  const text = button()?.textContent;
  if (text === 'Stop' || text === 'Executing...') busySeen = true;
  if (allIn === null && busySeen && text === 'Execute') {
    allIn = performance.now();
    if (firstRow !== null || document.querySelector('.error-panel')) finish();
  }
};
let busySeen = false;
const observer = new MutationObserver(check);
observer.observe(document.body, { childList: true, subtree: true, characterData: true });
const start = performance.now();
button().click();
check();
)js";

struct Case {
  const char* name;
  std::string sql;
  long rows;
};

void report(testing_support::WebDriverSession& session, const std::string& dbUrl, const Case& c) {
  std::vector<double> first, all, alone, aloneFirst, parse, widths, firstSeen, lastParse, deliver, busy, appCpu, aloneCpu;
  json last;
  double megabytes = 0;
  std::map<std::string, double> threadsBefore, threadsAfter;
  for (int i = 0; i < kRuns; ++i) {
    const double appCpuBefore = machineBusyMs();
    const auto threadsAtStart = threadBusyMs();
    last = session.executeAsyncScript(kExecuteInPage, json::array({c.sql}));
    appCpu.push_back(machineBusyMs() - appCpuBefore);
    // Summed over the runs: the app's threads live on from one run to the next.
    const auto threadsAtEnd = threadBusyMs();
    for (const auto& [name, ms] : threadsAtStart) threadsBefore[name] += ms;
    for (const auto& [name, ms] : threadsAtEnd) threadsAfter[name] += ms;
    if (!last["error"].is_null()) throw std::runtime_error(std::string(c.name) + ": " + last["error"].dump());
    first.push_back(last["firstRowMs"].get<double>());
    firstSeen.push_back(last["firstRowSeenMs"].get<double>());
    all.push_back(last["allInMs"].get<double>());
    parse.push_back(last["parseMs"].get<double>());
    widths.push_back(last["widthsMs"].get<double>());
    deliver.push_back(last["deliverMs"].get<double>());
    busy.push_back(last["busyMs"].get<double>());
    if (last["lastParseEndMs"].is_number()) lastParse.push_back(last["lastParseEndMs"].get<double>());
    const double aloneCpuBefore = machineBusyMs();
    const WorkerAlone worker = runWorker(dbUrl, c.sql, 2 * c.rows);
    aloneCpu.push_back(machineBusyMs() - aloneCpuBefore);
    alone.push_back(worker.totalMs);
    aloneFirst.push_back(worker.firstRowsMs);
    megabytes = worker.megabytes;
  }
  const double workerMs = median(alone);
  std::printf("%s: %.1f MB of lines from the worker; %s (medians of %d)\n", c.name, megabytes,
              last["summary"].is_string() ? last["summary"].get<std::string>().c_str() : "-", kRuns);
  std::printf("  sidecar alone: first batch %8.1f ms, all %8.1f ms\n", median(aloneFirst), workerMs);
  std::printf("  app: Execute -> first row painted %8.1f ms = %.2f x sidecar alone (goal <= 1.0) %s\n", median(first),
              median(first) / workerMs, median(first) <= workerMs ? "met" : "MISSED");
  std::printf("  app: Execute -> all rows in       %8.1f ms = %.2f x sidecar alone (goal <= 1.5) %s\n", median(all),
              median(all) / workerMs, median(all) <= 1.5 * workerMs ? "met" : "MISSED");
  std::printf("  stages: last batch parsed at %.1f ms; parse %.1f ms in %d batches; widths %.1f ms; "
              "first rows in the DOM at %.1f ms, painted %.1f ms later\n",
              lastParse.empty() ? 0.0 : median(lastParse), median(parse), last["batches"].get<int>(), median(widths),
              median(firstSeen), median(first) - median(firstSeen));
  std::printf("  bridge: batches handed out (parsed and stored) in %.1f ms; the page busy (long tasks) %.1f ms of the run\n",
              median(deliver), median(busy));
  std::printf("  processor time of the whole machine (both cores): app run %.0f ms, sidecar alone %.0f ms\n",
              median(appCpu), median(aloneCpu));
  std::printf("  event batches of the last run, ms after Execute + ms handing out: %s\n",
              last["batchTimes"].get<std::string>().c_str());
  std::printf("  busiest threads of an app run (mean):%s\n", busiestThreads(threadsBefore, threadsAfter, kRuns).c_str());
}

// In the page: scrolls the grid 96 px a frame, as a wheel does, for 60 frames.
constexpr const char* kScrollInPage = R"js(
const done = arguments[0];
const area = document.querySelector('.results-grid');
const intervals = [];
let last = performance.now();
const step = () => {
  area.scrollTop += 96;
  requestAnimationFrame(() => {
    const now = performance.now();
    intervals.push(now - last);
    last = now;
    if (intervals.length < 60) step();
    else done(intervals);
  });
};
step();
)js";

// Scrolling the result just shown: how often frames come, and what each costs
// the machine (the compositor's threads included, where it has them).
void reportScroll(testing_support::WebDriverSession& session) {
  const auto before = threadBusyMs();
  const std::vector<double> intervals = session.executeAsyncScript(kScrollInPage, json::array()).get<std::vector<double>>();
  const auto after = threadBusyMs();
  std::printf("  scrolling the grid, 60 frames of 96 px: frame interval %.1f ms (median); per frame:%s\n",
              median(intervals), busiestThreads(before, after, static_cast<int>(intervals.size()), 1).c_str());
}

// In the page: switches the result just shown to its chart and times the click
// to the chart drawn and painted, with the stages the page records on the way
// ("chart: ..." measures: when each ended after the click, and how long it
// took); then back to the grid.
constexpr const char* kChartInPage = R"js(
const done = arguments[0];
const view = (name) => [...document.querySelectorAll('.result-views button')].find((b) => b.textContent === name);
const afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => resolve(performance.now());
  channel.port2.postMessage(null);
}));
const stages = () => {
  const found = {};
  for (const entry of performance.getEntriesByType('measure')) {
    if (!entry.name.startsWith('chart: ') || entry.startTime < start) continue;
    const stage = found[entry.name.slice(7)] ??= { ms: 0, endMs: 0, times: 0 };
    stage.ms += entry.duration;
    stage.times += 1;
    stage.endMs = Math.max(stage.endMs, entry.startTime + entry.duration - start);
  }
  return found;
};
let seen = false;
const check = () => {
  if (seen) return;
  const message = document.querySelector('.chart-message');
  if (message) {
    seen = true;
    observer.disconnect();
    done({ error: message.textContent });
    return;
  }
  const chart = document.querySelector('.chart-canvas[data-drawn="true"]');
  if (!chart) return;
  seen = true;
  observer.disconnect();
  const drawnMs = performance.now() - start;
  afterPaint().then((painted) => {
    const result = { paintMs: painted - start, drawnMs, stages: stages(), label: chart.getAttribute('aria-label') };
    view('Grid').click();
    done(result);
  });
};
const observer = new MutationObserver(check);
observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-drawn'] });
const start = performance.now();
view('Chart').click();
check();
)js";

// The stages of the switches measured, by their medians: what each took and
// when it ended after the click.
std::string chartStages(const std::vector<json>& switches) {
  struct Figures {
    std::vector<double> ms, endMs, times;
  };
  std::map<std::string, Figures> byStage;
  for (const json& measured : switches) {
    for (const auto& [name, stage] : measured["stages"].items()) {
      byStage[name].ms.push_back(stage["ms"].get<double>());
      byStage[name].endMs.push_back(stage["endMs"].get<double>());
      byStage[name].times.push_back(stage["times"].get<double>());
    }
  }
  std::vector<std::pair<double, std::string>> ordered;
  for (const auto& [name, figures] : byStage) {
    // A stage that ran more than once in a switch says how often.
    const double times = median(figures.times);
    char often[32] = "";
    if (times > 1) std::snprintf(often, sizeof often, " in %.0f", times);
    char text[192];
    std::snprintf(text, sizeof text, "%s %.1f ms%s (done at %.1f)", name.c_str(), median(figures.ms), often,
                  median(figures.endMs));
    ordered.emplace_back(median(figures.endMs), text);
  }
  std::sort(ordered.begin(), ordered.end());
  std::string text;
  for (const auto& [end, stage] : ordered) text += (text.empty() ? "" : "; ") + stage;
  std::vector<double> drawn, busy;
  for (const json& measured : switches) {
    drawn.push_back(measured["drawnMs"].get<double>());
    busy.push_back(measured["pageBusyMs"].get<double>());
  }
  char tail[160];
  std::snprintf(tail, sizeof tail, "%sdrawn (\"finished\") at %.1f ms; the page's processor time %.0f ms",
                text.empty() ? "" : "; ", median(drawn), median(busy));
  return text + tail;
}

// Processor time so far of this session's page: the WebKit web processes
// started within its desktop session (its HOME), all their threads, in
// milliseconds. Other sessions' pages on the machine are not counted.
double pageBusyMs() {
  const std::string home = "HOME=" + env("HOME");
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double busy = 0;
  std::error_code ignored;
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    std::string name;
    std::getline(std::ifstream(process.path() / "comm"), name);
    // /proc cuts a process's name to 15 characters.
    if (name != "WebKitWebProces") continue;
    std::ifstream environ(process.path() / "environ");
    const std::string variables((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (variables.find(home + '\0') == std::string::npos) continue;
    std::string stat;
    std::getline(std::ifstream(process.path() / "stat"), stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // utime and stime, the 14th and 15th fields; the state is the 3rd.
    for (int index = 3; index < 14 && fields >> field; ++index) {
    }
    double user = 0, system = 0;
    fields >> user >> system;
    busy += (user + system) * tick;
  }
  return busy;
}

json switchToChart(testing_support::WebDriverSession& session, long rows) {
  const double before = pageBusyMs();
  const auto threadsBefore = threadBusyMs();
  json measured = session.executeAsyncScript(kChartInPage, json::array());
  if (measured.contains("error")) {
    throw std::runtime_error("chart of " + std::to_string(rows) + " rows: " + measured["error"].dump());
  }
  measured["pageBusyMs"] = pageBusyMs() - before;
  measured["threads"] = busiestThreads(threadsBefore, threadBusyMs(), 1);
  return measured;
}

double paintMs(const json& measured) { return measured["paintMs"].get<double>(); }

// A line chart of N rows in the app. Each run executes the query again and
// switches to the chart of that new result (what a user sees after each
// query), then to the grid and back (coming back to the same result). The
// very first switch of the benchmark also loads the charting library, and is
// reported apart.
void reportChart(testing_support::WebDriverSession& session, long rows, double goalMs, bool libraryLoaded) {
  const std::string sql = "select timestamp '2024-01-01' + g * interval '1 minute' as at, (g % 997)::numeric * 1.5 as revenue "
                          "from generate_series(1, " + std::to_string(rows) + ") g";
  const auto execute = [&] {
    const json ran = session.executeAsyncScript(kExecuteInPage, json::array({sql}));
    if (!ran["error"].is_null()) throw std::runtime_error("chart of " + std::to_string(rows) + " rows: " + ran["error"].dump());
  };
  if (!libraryLoaded) {
    execute();
    std::printf("  %9ld rows: first switch (the library loaded too) %7.1f ms\n", rows, paintMs(switchToChart(session, rows)));
  }
  std::vector<json> fresh, again;
  for (int i = 0; i < kRuns; ++i) {
    execute();
    fresh.push_back(switchToChart(session, rows));
    again.push_back(switchToChart(session, rows));
  }
  const auto paints = [](const std::vector<json>& switches) {
    std::vector<double> figures;
    for (const json& measured : switches) figures.push_back(paintMs(measured));
    return median(figures);
  };
  std::printf("  %9ld rows: Chart -> chart painted, a new result %7.1f ms (median of %d; goal <= %.0f ms) %s\n", rows,
              paints(fresh), kRuns, goalMs, paints(fresh) <= goalMs ? "met" : "MISSED");
  std::printf("             stages: %s\n", chartStages(fresh).c_str());
  std::printf("             busiest threads of the last switch:%s\n", fresh.back()["threads"].get<std::string>().c_str());
  std::printf("  %9ld rows: Chart -> chart painted, the same result again %7.1f ms (median of %d; goal <= %.0f ms) %s\n",
              rows, paints(again), kRuns, goalMs, paints(again) <= goalMs ? "met" : "MISSED");
  std::printf("             stages: %s\n", chartStages(again).c_str());
  std::printf("             busiest threads of the last switch:%s\n", again.back()["threads"].get<std::string>().c_str());
  // The chart's text alternative, its notes included.
  std::printf("             %s\n", again.back()["label"].get<std::string>().c_str());
}

void writeSettings(const std::string& host, const std::string& port, const std::string& user,
                   const std::string& database) {
  const fs::path dir = fs::path(env("XDG_CONFIG_HOME")) / "dev.corvane.app";
  fs::create_directories(dir);
  // No password in the settings: the worker's libpq takes PGPASSWORD from the environment it inherits.
  const json settings = {
      {"databases", json::array({{{"id", "bench"},
                                  {"label", "Bench"},
                                  {"host", host},
                                  {"port", std::stoi(port)},
                                  {"user", user},
                                  {"password", ""},
                                  {"database", database}}})},
      {"lmStudioUrl", "http://127.0.0.1:1"},
      {"selectedModel", "lm-studio"},
      {"activeDatabaseId", "bench"},
      {"resultRowLimit", 2'000'000},
  };
  std::ofstream(dir / "config.json") << settings.dump(2);
}

}  // namespace

int main() {
  try {
    const std::string host = env("PGHOST"), port = env("PGPORT"), user = env("PGUSER"), database = env("PGDATABASE");
    const std::string dbUrl = bench::databaseUrl();
    writeSettings(host, port, user, database);

    testing_support::WebDriver driver;
    auto session = std::make_unique<testing_support::WebDriverSession>(
        driver, testing_support::SessionOptions{CORVANE_PATH, {}, std::chrono::seconds(300)});
    session->executeAsyncScript(
        "const done = arguments[0]; (async () => { while (!document.querySelector('#sql')) await new Promise(r => "
        "setTimeout(r, 20)); done(true); })();");

    const Case cases[] = {
        {"100,000 rows x 8 (with an md5 text)",
         "select g as id, g::bigint * 1000003 as big, md5(g::text) as hash, 'name ' || g as name, g % 2 = 0 as flag, "
         "g * 1.5::float8 as f, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 minute' as ts, "
         "(g / 7.0)::numeric(12,4) as n from generate_series(1, 100000) g",
         100'000},
        {"1,000,000 rows x 4",
         "select g as id, md5(g::text) as hash, g * 0.5::float8 as f, g % 3 = 0 as flag from generate_series(1, 1000000) g",
         1'000'000},
    };
    std::printf("The result path in the app (corvane under Xvfb) beside sidecar alone, same query, same run\n");
    // RESULT_BENCH_CASE=<text> measures only the cases whose name holds it.
    const char* only = std::getenv("RESULT_BENCH_CASE");
    for (const auto& c : cases) {
      if (only != nullptr && std::string(c.name).find(only) == std::string::npos) continue;
      // One run to warm the server and the page before measuring.
      session->executeAsyncScript(kExecuteInPage, json::array({c.sql}));
      report(*session, dbUrl, c);
      reportScroll(*session);
    }
    if (only == nullptr || std::string("chart").find(only) != std::string::npos) {
      std::printf("A line chart's first paint in the app (corvane under Xvfb), a time and a numeric column\n");
      reportChart(*session, 1'000, 100, false);
      reportChart(*session, 100'000, 300, true);
      reportChart(*session, 1'000'000, 1000, true);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "result_bench: %s\n", error.what());
    return 1;
  }
}
