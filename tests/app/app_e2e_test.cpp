// The whole application as a user meets it: the real app under WebDriver, set
// up from a first start with clicks and key presses, asking a question that the
// stream server answers in LM Studio's place, running the SQL against a
// throw-away cluster, and started again to find everything it was given.
// Run through with_postgres.sh and with_desktop.sh.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>

#include "app_session.h"
#include "process.h"
#include "silent_listener.h"
#include "throwaway_sshd.h"
#include "webdriver.h"
#include "window_capture.h"

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// The app's folder name under the config and data homes. appConfigDir and appDataDir append it, so
// a different identifier in the app would make the tests look at, and clear, the wrong folders.
constexpr const char* kIdentifier = "dev.corvane.app";
// Bound on every wait for the app to catch up; a loaded machine is slow, never this slow.
constexpr auto kPatience = 30s;

// The columns matter beyond the rows: the conversation tests look for id, name and signed_up with
// their types in the prompt, and the completion test expects signed_up to be offered. A changed
// column has to be changed there too.
constexpr const char* kCreateCustomers = R"SQL(
CREATE TABLE customers (id int PRIMARY KEY, name text NOT NULL, signed_up date NOT NULL);
INSERT INTO customers VALUES
  (3, 'Edsger Dijkstra', '2024-03-15'),
  (1, 'Ada Lovelace', '2024-01-15'),
  (2, 'Grace Hopper', '2024-02-15');
)SQL";
// Stored out of id order, so that only the query's ORDER BY gives this one.
const std::vector<std::string> kCustomerNames = {"Ada Lovelace", "Grace Hopper", "Edsger Dijkstra"};

// The customers as the grid shows them, one name per row.
json customerGridRows() {
  // Each row is an array of its cells, here one cell, so the result has the same shape as the rows
  // that kGrid reads from the page: three arrays of one name each.
  json rows = json::array();
  for (const auto& name : kCustomerNames) rows.push_back({name});
  return rows;
}

// What the stream server is told to answer by default, and also the query typed by hand where a
// test wants the three customers. Tests compare the SQL box with it exactly, so its final
// semicolon counts.
constexpr const char* kAnswer = "SELECT name FROM customers ORDER BY id;";
constexpr const char* kQuestion = "What are the names of our customers?";
// Well-formed SQL on a table that createCustomers does not make, so the error comes from the
// server. The first story also uses it as the text that has to survive a restart.
constexpr const char* kMissingTableQuery = "SELECT * FROM orders_nobody_made;";
// An error of 120 lines from the server, longer than any window, from a
// reading query: the story's connection is read-only.
constexpr const char* kLongErrorQuery = "SELECT string_agg('line ' || n, E'\\n')::int FROM generate_series(1, 120) n;";
// The nickname given to the cluster's connection. It comes back as the Database select's text, as
// the title of a settings row and as the connection named in the history file, so the tests look
// things up by it.
constexpr const char* kConnectionLabel = "Shop";
// Expected to be refused. If it went through, a fourth customer would be in the table that all
// tests of the binary share, and the grids of three rows would no longer match.
constexpr const char* kChangeQuery = "INSERT INTO customers VALUES (4, 'Barbara Liskov');";
// Runs for 30 s, longer than the 10 s in which the tests want it gone from the server. The column
// alias is the mark by which activeLongQueries finds it among the backends.
constexpr const char* kLongQuery = "SELECT pg_sleep(30) AS e2e_stop_probe;";
// A made-up key, spelled unlike anything else in the story, so that finding it in the page's text
// or in config.json can only mean the app put it there.
constexpr const char* kOpenAiKey = "sk-e2e-secret-7c41d9a0f2";
// What the settings show for any stored key.
constexpr const char* kMaskedKey = "sk-*********";
// The credential-store entry the app keeps the key under.
constexpr const char* kOpenAiKeySecret = "openai-api-key";

// A step of the story that did not come about: the test cannot go on from there.
class StepFailed : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string requiredEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as missing: an empty host or folder would otherwise travel on and fail
  // somewhere less clear.
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) +
                             " is not set: run this test through with_postgres.sh and with_desktop.sh");
  }
  return value;
}

// ---------------------------------------------------------------- the cluster

struct Cluster {
  // All text, the port included, because the values are typed into the form and passed as
  // environment variables. Where the saved port is compared as a number, the test converts it.
  std::string host, port, user, password, database;

  // Hands the coordinates to a psql child alone. They have to be passed explicitly, because
  // takeClusterFromEnvironment removes them from this process's own environment.
  Environment psqlEnvironment() const {
    return minimalEnvironment(
        {{"PGHOST", host}, {"PGPORT", port}, {"PGUSER", user}, {"PGPASSWORD", password}, {"PGDATABASE", database}});
  }
};

// The cluster's coordinates, taken out of this process's environment so that
// neither the app nor its worker can fall back on them: what was typed must do.
Cluster takeClusterFromEnvironment() {
  // All five are read before the first is removed. A second call in the same process would throw
  // at PGHOST, which is why sharedCluster makes the call just once.
  Cluster cluster{requiredEnv("PGHOST"), requiredEnv("PGPORT"), requiredEnv("PGUSER"), requiredEnv("PGPASSWORD"),
                  requiredEnv("PGDATABASE")};
  // PGSERVICE and PGSYSCONFDIR are removed as well though they are not read above: through them
  // libpq could still find a service definition with a host and user in it.
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGSERVICE", "PGSYSCONFDIR"}) {
    ::unsetenv(name);
  }
  return cluster;
}

// Backends running the long query, as the server sees them (psql's own query does not match).
int activeLongQueries(const Cluster& cluster) {
  // The pattern wants the semicolon at the very end of the query text. The text of this psql query
  // goes on with a closing quote after it, so it does not count itself. The flags drop the
  // start-up file, the alignment and the headings, leaving a bare number to parse.
  const Finished psql = run(toolPath("psql"), cluster.psqlEnvironment(),
                            {"-XAtc", "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                                      "'%AS e2e_stop_probe;'"});
  // A failed psql gives -1, which equals neither the 1 nor the 0 the callers wait for, so they
  // poll again instead of taking the failure for an answer.
  return psql.exitCode == 0 ? std::stoi(psql.out) : -1;
}

void createCustomers(const Cluster& cluster) {
  // ON_ERROR_STOP and the exit code turn a failing statement into an exception below; -X keeps a
  // user's start-up file from changing what psql does.
  const Finished psql =
      run(toolPath("psql"), cluster.psqlEnvironment(), {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", kCreateCustomers});
  if (psql.exitCode != 0) throw std::runtime_error("psql could not create the table: " + psql.err);
}

// A loopback port that was free a moment ago and has no listener now.
int closedPort() {
  // The socket is bound but never put into the listening state. Once it is closed, a connection to
  // its port is refused at once, which is what the tests with an unreachable model server need.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket < 0) throw std::runtime_error("no socket for a free port");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port field is still zero from the initialisation, which asks the kernel to choose a free
  // port; getsockname then writes the chosen one back into the same structure.
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(socket);
    throw std::runtime_error("no free loopback port");
  }
  ::close(socket);
  // The port is kept in network byte order in the structure and has to be swapped to the host's
  // order before it is printed into a URL.
  return ntohs(address.sin_port);
}

// ---------------------------------------------------------------- the app's window

std::string xdotool(const std::vector<std::string>& args) {
  // Some of the commands wait for the window system, such as windowfocus with --sync. One that is
  // still running after the patience is killed, and whatever it had printed is returned; the
  // callers judge by that text, not by an exit code.
  ChildProcess child(toolPath("xdotool"), args, currentEnvironment());
  if (!waitFor([&child] { return !child.running(); }, kPatience)) child.kill(SIGKILL);
  return child.finish().out;
}

// The app's main window, the only one of its title.
std::string appWindow() {
  // The search prints one window id per line. An empty output leaves the string empty and the
  // search is repeated; otherwise the first id is taken. The anchors in the pattern keep out
  // windows that merely contain the name, such as a dialog.
  std::string window;
  waitFor([&window] {
    std::istringstream found(xdotool({"search", "--onlyvisible", "--name", "^Corvane$"}));
    found >> window;
    return !window.empty();
  });
  if (window.empty()) throw StepFailed("no window titled Corvane is shown");
  return window;
}

// ---------------------------------------------------------------- reading the page

// Put before every script: where the user can act (the open sheet covers the
// rest of the page), and what counts as shown.
constexpr const char* kPageHelpers = R"JS(
const a = arguments;
const scope = () => document.querySelector('[role="dialog"]') ?? document;
const shown = (e) => e != null && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
const textOf = (e) => (e == null ? null : e.textContent.trim());
const all = (selector, root = scope()) => [...root.querySelectorAll(selector)].filter(shown);
const first = (selector, root = scope()) => all(selector, root)[0] ?? null;
const buttonNamed = (text, root = scope()) => all('button', root).find((b) => textOf(b) === text) ?? null;
const rowTitled = (title) => all('.list-row').find((r) => textOf(r.querySelector('.list-row__title')) === title) ?? null;
// Where a press lands on it, and nothing moves: the sheet slides in and out.
// An animation without end (the editor's blinking cursor) moves nothing.
// It must also have stood at the same place for a moment: a press is aimed
// where the element is when the driver measures it, and lands a little later.
const moving = (x) => x.playState === 'running' && x.effect?.getComputedTiming().iterations !== Infinity;
const settled = (e) => {
  if (!shown(e) || document.getAnimations().some(moving)) return null;
  const box = e.getBoundingClientRect();
  const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
  if (hit === null || !e.contains(hit)) return null;
  const place = [box.x, box.y, box.width, box.height].join();
  const last = window.e2eLastPlace;
  if (!last || last.element !== e || last.place !== place) {
    window.e2eLastPlace = { element: e, place, since: performance.now() };
    return null;
  }
  return performance.now() - last.since >= 150 ? e : null;
};
// What a box holds: a text box's value, or the SQL editor's lines joined.
const boxText = (e) =>
  e == null ? null : 'value' in e ? e.value
  : [...e.querySelectorAll('.cm-line')].map((l) => l.textContent).join('\n');
const fieldLabelled = (label) => {
  const tag = all('label').find((l) => textOf(l) === label);
  return tag ? document.getElementById(tag.htmlFor) : null;
};
)JS";

// What the page shows, each as an expression over its DOM (arguments in `a`).
namespace shows {
// Gives null while no sheet is open, so waiting for this expression to equal null is how the tests
// wait for a sheet to close.
constexpr const char* kSheetTitle = "textOf(first('[role=\"dialog\"] h2.sheet-title', document))";
// Searched within the open sheet when there is one, because buttonNamed starts from scope.
constexpr const char* kBackButton = "buttonNamed('← Back') !== null";
// Null until one of the two screens is drawn, and the workspace is looked for first. The restart
// check depends on the null: it takes the first value that is not null as the screen that was
// drawn first.
constexpr const char* kScreen =
    "first('.workspace', document) ? 'workspace' : first('.welcome-checklist', document) ? 'checklist' : null";
constexpr const char* kChecklistHeading = "textOf(first('.welcome-checklist h1, .welcome-checklist h2', document))";
// The texts come in document order, so a comparison with a list also checks the order of the
// buttons.
constexpr const char* kChecklistButtons = "all('.checklist-item button', document).map(textOf)";
// The accessible label wins over the text, so a select is listed by its name, for example
// Database, and not by the value it currently shows.
constexpr const char* kTitleBarControls =
    "all('.title-bar button', document).map((b) => b.getAttribute('aria-label') ?? textOf(b))";
// The counterpart of finds::kSelectTrigger: the same button found by its label, read for the
// chosen value it displays.
constexpr const char* kSelectText = "textOf(document.querySelector(`button[aria-label=\"${a[0]}\"]`))";
// A missing row and a row without a subtitle both end as null, since textOf accepts null and
// undefined alike. A wait on it therefore simply goes on until the row has its text.
constexpr const char* kRowSubtitle = "textOf(rowTitled(a[0])?.querySelector('.list-row__subtitle'))";
// The value property rather than the text, and null when no label of that name is shown. The label
// leads to its box through htmlFor, so a box without a matching id is not found.
constexpr const char* kFieldValue = "fieldLabelled(a[0])?.value ?? null";
// The line above the grid without its time ("3 rows", "Showing the first 2 rows").
constexpr const char* kResultCount = "textOf(first('.result-summary', document))?.split(' · ')[0] ?? null";
// Compares elements, not names: true only when the focused element is the very box the label
// points to. If neither existed the answer would still be false, since activeElement is then the
// body or null against a null box only in a page without one.
constexpr const char* kFocusedField = "document.activeElement === fieldLabelled(a[0])";
// Goes through boxText because the two boxes differ: one has a value, while the SQL editor's text
// is joined from its lines with line breaks between them.
constexpr const char* kBoxValue = "boxText(document.getElementById(a[0]))";
// With a sheet open this looks inside the sheet only. It also serves to learn that a run has
// ended, because Generate SQL and Execute are replaced by Stop while they work.
constexpr const char* kButtonShown = "buttonNamed(a[0]) !== null";
// Looks in the whole document and not in the open sheet, and reports the disabled mark along with
// the text, so a test can tell an option that is listed from one that can be picked.
constexpr const char* kOptions = R"JS(all('[role="option"]', document).map((o) => ({
  text: textOf(o), disabled: o.hasAttribute('data-disabled') })))JS";
// The grid's header and its rows in order; the grid draws rows in any order.
constexpr const char* kGrid = R"JS((() => {
  const grid = first('.results-grid', document);
  if (!grid) return null;
  const rows = [...grid.querySelectorAll('.grid-row')]
    .sort((x, y) => Number(x.getAttribute('aria-rowindex')) - Number(y.getAttribute('aria-rowindex')))
    .map((r) => [...r.querySelectorAll('.grid-cell')].map(textOf));
  return { columns: [...grid.querySelectorAll('[role="columnheader"]')].map(textOf), rows };
})())JS";
// The panel's first child element is taken as its heading; the message has a class of its own.
// Null means that no error panel is shown.
constexpr const char* kErrorHeading = "textOf(first('.error-panel', document)?.firstElementChild)";
constexpr const char* kErrorMessage = "textOf(first('.error-panel .error-panel-message', document))";
// Counts the options shown anywhere in the document; zero is the sign that a select's list has
// closed.
constexpr const char* kOptionCount = "all('[role=\"option\"]', document).length";
// A query stopped by the user carries a class that sets it apart from an ordinary failure, so this
// stays null for an error from the server.
constexpr const char* kStoppedMessage = "textOf(first('.error-panel--stopped', document))";
// The focused element by its id, else its accessible name, else "body".
constexpr const char* kFocused = R"JS((() => {
  const e = document.activeElement;
  if (!e || e === document.body) return 'body';
  return e.id || e.getAttribute('aria-label') || textOf(e);
})())JS";
// The error panel's place in the window and what its message keeps.
constexpr const char* kErrorPanelFit = R"JS((() => {
  const panel = first('.error-panel', document);
  if (!panel) return null;
  const message = panel.querySelector('.error-panel-message');
  return { withinWindow: panel.getBoundingClientRect().bottom <= innerHeight,
           scrolls: panel.scrollHeight > panel.clientHeight,
           lines: message.innerText.split('\n').length,
           selectable: getComputedStyle(panel).webkitUserSelect === 'text' || getComputedStyle(panel).userSelect === 'text' };
})())JS";
// Scrolls the panel to its end, as the wheel would; whether its last line then shows.
constexpr const char* kErrorPanelEndShown = R"JS((() => {
  const panel = first('.error-panel', document);
  panel.scrollTop = panel.scrollHeight;
  const message = panel.querySelector('.error-panel-message');
  const range = document.createRange();
  range.selectNodeContents(message);
  const rects = [...range.getClientRects()];
  const last = rects[rects.length - 1];
  const box = panel.getBoundingClientRect();
  return panel.scrollTop > 0 && last.bottom <= box.bottom + 1 && last.bottom > box.top;
})())JS";
// A notice about settings that were not saved: a failed save, or a settings file left unused.
constexpr const char* kNotice = "textOf(first('.save-failure__text, .settings-notice', document))";
// The notice of a credential store that does not answer.
constexpr const char* kCredentialStoreNotice = "textOf(first('.credential-store-notice', document))";
// The notice of a settings file that could not be used and was set aside.
constexpr const char* kUnusableConfigNotice = "textOf(first('.unusable-config-notice__text', document))";
}  // namespace shows

// The elements the user acts on, as expressions that give the element or null.
namespace finds {
// The expressions in this group yield an element, which awaitElement wraps in settled and click
// turns into a press. They take their names and titles from the argument array a.
constexpr const char* kButton = "buttonNamed(a[0])";
// The row is found first and the button is searched for inside it, since several rows have a
// button called Edit or Configure. A missing row makes the whole expression null, which reads as
// not there yet.
constexpr const char* kRowButton = "rowTitled(a[0]) && buttonNamed(a[1], rowTitled(a[0]))";
constexpr const char* kField = "fieldLabelled(a[0])";
// A settings row's number box, named by the row's title.
constexpr const char* kRowNumber = "rowTitled(a[0])?.querySelector('input') ?? null";
// Found by id without regard to an open sheet; whether it can be pressed is left to settled, which
// also checks that nothing lies on top of it.
constexpr const char* kBox = "document.getElementById(a[0])";
constexpr const char* kSelectTrigger = "first(`button[aria-label=\"${a[0]}\"]`, document)";
// Skips disabled options, so trying to pick one ends in a timeout naming the option and not in a
// press that does nothing.
constexpr const char* kEnabledOption =
    "all('[role=\"option\"]', document).find((o) => textOf(o) === a[0] && !o.hasAttribute('data-disabled')) ?? null";
}  // namespace finds

// An element's box, and what a press at its centre would land on.
constexpr const char* kWhereIs = R"JS(((e) => {
  if (!e) return null;
  const box = e.getBoundingClientRect();
  const hit = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
  return { box: [box.x, box.y, box.width, box.height], window: [innerWidth, innerHeight],
           hit: hit ? hit.outerHTML.slice(0, 300) : null };
}))JS";

// Texts are put in quotes so that a message can tell an empty text or the word null from a real
// null; other values are printed as JSON.
std::string describe(const json& value) {
  return value.is_string() ? "\"" + value.get<std::string>() + "\"" : value.dump();
}

// ---------------------------------------------------------------- the app and a user's hands

class AppUnderTest : public ::testing::Test {
 protected:
  // One driver per test. The app itself is started later by startApp, because several tests
  // prepare folders, servers or files before it.
  void SetUp() override { driver_ = std::make_unique<WebDriver>(); }

  void TearDown() override {
    // Has to come before the session is closed, while the window is still there to be captured.
    // After a completed quitApp the session is null and no picture is tried.
    if (HasFailure() && session_) saveScreenshot();
    // The session was opened through the driver, so it is closed first and the driver after it.
    session_.reset();
    driver_.reset();
  }

  // Computed on each call and failing with a clear message when the variable is unset, so a test
  // cannot end up reading or deleting a folder relative to nothing.
  static fs::path appConfigDir() { return fs::path(requiredEnv("XDG_CONFIG_HOME")) / kIdentifier; }
  static fs::path appDataDir() { return fs::path(requiredEnv("XDG_DATA_HOME")) / kIdentifier; }

  void startApp() {
    // The two listeners live in the page and vanish with it, so they are installed again at each
    // start. They listen in the capture phase, which lets them see a press even if the app's own
    // handler stops it. click reads the counter, and pageText prints the list of presses.
    session_ = openApp(*driver_, CORVANE_PATH);
    // Every press the page receives, for the failure messages.
    session_->executeScript(R"JS(
      window.e2ePresses = [];
      window.e2eClicks = 0;
      document.addEventListener('mousedown', (event) => window.e2ePresses.push(
        { x: event.clientX, y: event.clientY, on: event.target.outerHTML.slice(0, 120) }), true);
      document.addEventListener('click', (event) => {
        window.e2eClicks += 1;
        window.e2ePresses.push({ click: true, on: event.target.outerHTML.slice(0, 120) });
      }, true);)JS");
  }

  // Focus and key go to xdotool as one chain: --sync waits until the window really has the focus,
  // so the key cannot reach whichever window had it before.
  static void pressCtrlQ(const std::string& window) { xdotool({"windowfocus", "--sync", window, "key", "ctrl+q"}); }

  // Quits as a user does, with Ctrl+Q on the window unless told another way,
  // and waits for the process to end.
  void quitApp(void (*quit)(const std::string& window) = pressCtrlQ) {
    // The window and its process id are asked for before quitting, since afterwards there is no
    // window left to ask about.
    const std::string window = appWindow();
    const int pid = std::stoi(xdotool({"getwindowpid", window}));
    quit(window);
    // The test waits for the process itself to end, not just for its window to go. What follows a
    // quit reads or rewrites the app's files and must not meet a process that is still saving.
    if (!waitFor([pid] { return processEnded(pid); }, kPatience)) throw StepFailed("quitting did not end the app");
    try {
      session_->close();
    } catch (const WebDriverError&) {
      // The app is gone already; the driver may say so.
    }
    // Leaves the test without a session, so that TearDown does not look for a window and startApp
    // can open a fresh one.
    session_.reset();
  }

  // Where the story is, so that a failure's place shows in the log.
  static void step(const std::string& what) { std::cerr << "[story] " << what << '\n'; }

  // Into the working folder: the desktop session's temporary folder goes away with it.
  void saveScreenshot() {
    const fs::path file = fs::current_path() / "app_e2e_failure.png";
    // A failure to take the picture is printed and swallowed, so it does not hide the failure the
    // picture was meant to explain.
    try {
      savePng(captureWindow("Corvane"), file);
      std::cerr << "The window at the failure: " << file << '\n';
    } catch (const std::exception& error) {
      std::cerr << "No screenshot: " << error.what() << '\n';
    }
  }

  // ---- reading

  json read(const std::string& expression, const json& args = json::array()) {
    // The helpers are put in front and the expression is placed inside a return, so it must be one
    // JavaScript expression. Code with statements has to be wrapped in a function that is called
    // on the spot, as kGrid does. The arguments reach it as a[0], a[1] and so on.
    return session_->executeScript(std::string(kPageHelpers) + "return (" + expression + ");", args);
  }

  std::string pageText() {
    // Used while a failure message is being built. A page that can no longer be read becomes a
    // short text, so the original failure is still the one reported.
    try {
      return read("document.body.innerText").get<std::string>() +
             "\n--- presses the page received ---\n" + read("window.e2ePresses ?? null").dump(1);
    } catch (const std::exception& error) {
      return std::string("<unreadable: ") + error.what() + ">";
    }
  }

  // Waits until `expression` reads `expected`; the story stops when it never does.
  void awaitShows(const std::string& what, const std::string& expression, const json& expected,
                  const json& args = json::array()) {
    // Keeps the latest reading for the message. Since the comparison is between JSON values, an
    // expected nullptr waits for something to be gone, and a number does not equal the same digits
    // as text.
    json last;
    if (waitFor([&] { return (last = read(expression, args)) == expected; }, kPatience)) return;
    throw StepFailed(what + ": expected " + describe(expected) + ", the page still shows " + describe(last) +
                     "\n--- page text ---\n" + pageText());
  }

  // ---- acting

  // The element, once the user could press on it.
  std::string awaitElement(const std::string& what, const std::string& expression, const json& args) {
    // The settled helper needs at least two polls: the first notes where the element stands and
    // returns null, and a later one returns the element once it has stood there for 150 ms
    // uncovered, with nothing on the page moving. A null result leaves the optional empty and the
    // wait goes on.
    std::optional<std::string> element;
    if (waitFor([&] { return (element = elementIdIn(read("settled(" + expression + ")", args))).has_value(); },
                kPatience)) {
      return *element;
    }
    // Reads the expression again without settled. The message then shows whether the element was
    // missing, off the window or covered, and by what.
    throw StepFailed("not ready for input: " + what + "; the element and what lies at its centre: " +
                     read(std::string(kWhereIs) + "(" + expression + ")", args).dump() + "\n--- page text ---\n" +
                     pageText());
  }

  void click(const std::string& what, const std::string& expression, const json& args) {
    // A press whose button went down but never came up as a click (the page
    // redrew the row in between, on a loaded machine) is pressed once more, as
    // a user would; the story is about what the press does, not its delivery.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Looked up anew on the second attempt, because a redraw may have put another element in the
      // place of the first.
      const std::string element = awaitElement(what, expression, args);
      // Taken before the press, so that any click event the press causes makes the counter differ.
      const json clicksBefore = read("window.e2eClicks ?? null");
      try {
        session_->click(element);
      } catch (const WebDriverError& error) {
        throw StepFailed("clicking " + what + ": " + error.what() + "\nthe element and what lies at its centre: " +
                         read(std::string(kWhereIs) + "(" + expression + ")", args).dump() + "\n--- page text ---\n" +
                         pageText());
      }
      // Without the counter there is nothing to compare, so the press is taken as delivered.
      // Otherwise up to 2 s are allowed for the click event to reach the page.
      if (!clicksBefore.is_number() ||
          waitFor([&] { return read("window.e2eClicks ?? null") != clicksBefore; }, 2s)) {
        return;
      }
      // Some controls act on the release alone (a list's options) and go away:
      // only a press on a control still in its place was lost.
      if (elementIdIn(read(expression, args)) != element) return;
      std::cerr << "[story] the press on " << what << " reached the page without a click; pressing again\n";
    }
  }

  // The text has to match the whole trimmed label of the button, and a dash or an arrow in it
  // counts.
  void pressButton(const std::string& text) { click("the button \"" + text + "\"", finds::kButton, {text}); }

  // Scrolls what holds the element until it shows, as the user's wheel would
  // in a form longer than the window.
  void scrollToShow(const std::string& expression, const json& args) {
    // The nearest setting moves the container as little as needed and not at all when the element
    // is already in view. Nothing fails here if the element is missing; the action that follows
    // reports that.
    read("(" + expression + ")?.scrollIntoView({ block: 'nearest' }) ?? null", args);
  }

  void pressRowButton(const std::string& row, const std::string& text) {
    click("the button \"" + text + "\" on the row \"" + row + "\"", finds::kRowButton, {row, text});
  }

  // Selects what the box holds and types over it.
  void typeOver(const std::string& element, const std::string& text) {
    // Two calls are needed because WebDriver releases a held Control at the end of each one; in a
    // single call the text would be typed as shortcuts.
    session_->sendKeys(element, std::string(WebKeys::kControl) + "a");
    // The Backspace is sent along with the text, so an empty text still clears the box. That is
    // how a test removes a stored key.
    session_->sendKeys(element, WebKeys::kBackspace + text);
  }

  void typeIntoField(const std::string& label, const std::string& text) {
    // The value is read back afterwards, so the next step cannot press Save while the page is
    // still taking in the keys.
    typeOver(awaitElement("the field \"" + label + "\"", finds::kField, {label}), text);
    awaitShows("the field \"" + label + "\" after typing", shows::kFieldValue, text, {label});
  }

  void typeIntoBox(const std::string& id, const std::string& text) {
    typeOver(awaitElement("the box #" + id, finds::kBox, {id}), text);
    // For the SQL editor this compares the visible lines, so an automatic change by the editor,
    // such as an added bracket, would show up here.
    awaitShows("the box #" + id + " after typing", shows::kBoxValue, text, {id});
  }

  // Opens the select by its trigger and clicks the option, as a user picks.
  void pick(const std::string& select, const std::string& option) {
    // The trigger must be pressed first, because the options exist only while the list is open.
    // The last wait is for the list to be gone, since it could otherwise cover the control a test
    // presses next.
    click("the " + select + " select", finds::kSelectTrigger, {select});
    click("the option \"" + option + "\" that can be picked", finds::kEnabledOption, {option});
    awaitShows("the " + select + " select after picking", shows::kSelectText, option, {select});
    awaitShows("the options after picking", shows::kOptionCount, 0);
  }

  // Goes to whatever has the focus, so it closes the list or the sheet that is open at that
  // moment, one per call.
  void pressEscape() { session_->sendKeys(session_->activeElement(), WebKeys::kEscape); }

  // From a first start's checklist: an OpenAI-compatible server at `baseUrl`
  // with `key`, saved; the checklist is shown again.
  void configureTheCompatibleServerFromTheChecklist(const std::string& baseUrl, const std::string& key) {
    // Needs the app to be running and still on the checklist. It does not add a database, so setup
    // stays incomplete and the sheet closes back to the checklist instead of returning to the
    // settings.
    awaitShows("the screen at a first start", shows::kScreen, "checklist");
    pressButton("Configure");
    awaitShows("the sheet opened by Configure", shows::kSheetTitle, "Model providers");
    pressRowButton("OpenAI-compatible server", "Configure");
    awaitShows("the server's form", shows::kSheetTitle, "OpenAI-compatible server settings");
    typeIntoField("Base URL", baseUrl);
    typeIntoField("API Key (optional)", key);
    pressButton("Save");
    // A null title means that no sheet is open any more; the checklist is what lies underneath.
    awaitShows("the sheet after saving the server", shows::kSheetTitle, nullptr);
  }

  // A first start of the test's own: no settings or data from an earlier one
  // (the keyring may still keep what an earlier test stored).
  void startOverAsAtAFirstStart() {
    // To be called before startApp, while no app is running that could write its settings back. A
    // missing folder is no error for remove_all.
    fs::remove_all(appConfigDir());
    fs::remove_all(appDataDir());
  }

  // Declared before the session, so that even without TearDown the members would be destroyed in
  // the right order: the session first, then the driver.
  std::unique_ptr<WebDriver> driver_;
  std::unique_ptr<WebDriverSession> session_;
};

// ---------------------------------------------------------------- the story's fixture

// One cluster for every test of the binary: its coordinates leave the environment once.
const Cluster& sharedCluster() {
  // The static's initialiser runs once per process, at the first fixture's SetUp. Running it again
  // could not work: the variables have left the environment by then, and the customers table
  // already exists.
  static const Cluster cluster = [] {
    Cluster taken = takeClusterFromEnvironment();
    createCustomers(taken);
    return taken;
  }();
  return cluster;
}

class CorvaneStory : public AppUnderTest {
 protected:
  void SetUp() override {
    // A copy, so a test may change its own coordinates. The silent server's test does so with host
    // and port, and the next test still gets the real cluster.
    cluster_ = sharedCluster();
    // Gets a minimal environment and announces itself by printing its port as the first line,
    // which is read below with a limit of 10 s.
    streamServer_ = std::make_unique<ChildProcess>(STREAM_SERVER_PATH, std::vector<std::string>{"--answer", kAnswer},
                                                   minimalEnvironment());
    const auto port = streamServer_->readLine(10s);
    // A failed assertion leaves SetUp at once, before the driver is made. TearDown still runs
    // then, which is why it and the base class test their pointers.
    ASSERT_TRUE(port) << "the stream server did not start: " << streamServer_->finish().err;
    lmStudioUrl_ = "http://127.0.0.1:" + *port;
    // The port is found while the stream server already holds its own, so the two addresses
    // differ.
    refusingUrl_ = "http://127.0.0.1:" + std::to_string(closedPort());
    AppUnderTest::SetUp();
  }

  void TearDown() override {
    // The app goes first, so it does not see its model server vanish while it is still running;
    // the server is told to end afterwards.
    AppUnderTest::TearDown();
    if (streamServer_) streamServer_->kill(SIGTERM);
  }

  // From a first start's checklist to the workspace: LM Studio at the stream
  // server (or `serverUrl`), the cluster typed field by field (its `database`
  // unless another is named), LM Studio picked as the model.
  void setUpThroughTheChecklist(const std::string& serverUrl = {}, const std::string& database = {}) {
    // The provider is set up before the database because addTheClusterFromTheChecklist expects its
    // own save to complete the setup. The app must already be running and at a first start.
    awaitShows("the screen at a first start", shows::kScreen, "checklist");
    pressButton("Configure");
    awaitShows("the sheet opened by Configure", shows::kSheetTitle, "Model providers");
    pressRowButton("LM Studio", "Configure");
    awaitShows("the sheet after Configure on LM Studio", shows::kSheetTitle, "LM Studio settings");
    // An empty argument means the fixture's own stream server; tests that need a special answer or
    // a recording pass the address of theirs.
    typeIntoField("LM Studio URL", serverUrl.empty() ? lmStudioUrl_ : serverUrl);
    pressButton("Save");
    awaitShows("the sheet after saving the URL", shows::kSheetTitle, nullptr);
    addTheClusterFromTheChecklist(kConnectionLabel, database);
    // Picks the entry named after the provider, which stands for whichever model the server has
    // loaded. The first story shows that it is stored as an empty model name.
    pick("Model", "LM Studio");
  }

  // The checklist's "Add a database": the cluster typed field by field (its
  // `database` unless another is named; no nickname when `label` is empty),
  // which completes the setup.
  void addTheClusterFromTheChecklist(const std::string& label, const std::string& database = {}) {
    // Needs a configured provider: only then does saving the connection turn the checklist into
    // the workspace awaited at the end.
    pressButton("Add a database");
    awaitShows("the connection editor", shows::kSheetTitle, "Connection details");
    // Without a label the Nickname box is left untouched, which covers a connection that has no
    // name of its own.
    if (!label.empty()) typeIntoField("Nickname", label);
    typeIntoField("Host", cluster_.host);
    typeIntoField("Port", cluster_.port);
    typeIntoField("User", cluster_.user);
    typeIntoField("Password", cluster_.password);
    // Typing over a field replaces its default, so the form's preset host, port and user do not
    // leak into the connection.
    typeIntoField("Database", database.empty() ? cluster_.database : database);
    pressButton("Save");
    awaitShows("the screen once setup is complete", shows::kScreen, "workspace");
  }

  // This test's copy of the coordinates; host and port may be changed before
  // setUpThroughTheChecklist types them.
  Cluster cluster_;
  std::string lmStudioUrl_;
  // Where nothing listens: a connection there is refused.
  std::string refusingUrl_;
  // Answers with kAnswer to whichever question it is asked, so the tests can predict the SQL box.
  std::unique_ptr<ChildProcess> streamServer_;
};

// ---------------------------------------------------------------- the keyring's fixture

// The session's Secret Service can be frozen (SIGSTOP): its clients then wait
// for the bus's call timeout and fail, as with a keyring that hangs or is gone.
// What it was asked meanwhile waits in its queue and is done once it runs again
// (SIGCONT), after the app has given up on it.
class CorvaneSecrets : public AppUnderTest {
 protected:
  void SetUp() override {
    cluster_ = sharedCluster();
    AppUnderTest::SetUp();
  }

  void TearDown() override {
    // Comes before the app is closed: a test that failed between stopKeyring and resumeKeyring
    // would otherwise leave the keyring frozen for the closing app and for the tests after this
    // one.
    resumeKeyring();
    AppUnderTest::TearDown();
  }

  // From a first start to the workspace: an OpenAI-compatible server at a
  // closed loopback port with `key` as the provider, the cluster as the
  // connection `kConnectionLabel`; returns once both secrets are in their own
  // entries and no save is in flight.
  void setUpWithTheCluster(const std::string& key) {
    // Clears the app's folders first, so it may be called only while the app is not running; it
    // starts the app itself.
    startOverAsAtAFirstStart();
    // The provider only has to be saved, not to answer, so its address may be one where
    // connections are refused. The address is kept because expectTheKey compares the settings row
    // with it.
    serverUrl_ = "http://127.0.0.1:" + std::to_string(closedPort()) + "/v1";
    startApp();
    configureTheCompatibleServerFromTheChecklist(serverUrl_, key);
    pressButton("Add a database");
    awaitShows("the connection editor", shows::kSheetTitle, "Connection details");
    typeIntoField("Nickname", kConnectionLabel);
    typeIntoField("Host", cluster_.host);
    typeIntoField("Port", cluster_.port);
    typeIntoField("User", cluster_.user);
    typeIntoField("Password", cluster_.password);
    typeIntoField("Database", cluster_.database);
    pressButton("Save");
    awaitShows("the screen once setup is complete", shows::kScreen, "workspace");
    ASSERT_TRUE(waitFor(
        [&] {
          // Asks the app's own secrets interface. Names beginning with kept: are left out; of the
          // rest there must be exactly two, one for the key and one for the password, and none
          // that begins with pending:, which would mean a save still under way. Freezing the
          // keyring before that would hit the set-up instead of the change under test.
          return callIn(*session_,
                        "const names = (await shell.secrets.list()).filter((n) => !n.startsWith('kept:'));"
                        "return names.length === 2 && !names.some((n) => n.startsWith('pending:'));")
                     .value == true;
        },
        kPatience))
        << "the secrets never reached their entries";
  }

  // The rows of the cluster's table: only the password typed at the set-up connects.
  void executeAndSeeTheCustomers(const std::string& what) {
    // The cluster's coordinates are not in the app's environment, so rows can appear only if the
    // password came out of the credential store.
    typeIntoBox("sql", kAnswer);
    pressButton("Execute");
    awaitShows(what, shows::kGrid, {{"columns", {"name"}}, {"rows", customerGridRows()}});
  }

  // The settings sheet shows the server and the key of the set-up.
  void expectTheKey(const std::string& key) {
    // Starts and ends with no sheet open. It opens the form and reads the box, since the settings
    // row shows the server's address and not the key.
    pressButton("Settings");
    awaitShows("the sheet opened by Settings", shows::kSheetTitle, "Settings");
    awaitShows("the server's row", shows::kRowSubtitle, serverUrl_, {"OpenAI-compatible server"});
    pressRowButton("OpenAI-compatible server", "Edit");
    awaitShows("the server's form", shows::kSheetTitle, "OpenAI-compatible server settings");
    awaitShows("the key in its box", shows::kFieldValue, key, {"API Key (optional)"});
    pressButton("← Back");
    awaitShows("the sheet after Back", shows::kSheetTitle, "Settings");
    pressEscape();
    awaitShows("the sheet after Escape", shows::kSheetTitle, nullptr);
  }

  // The keyring answers its calls in order: once this one is answered, what it
  // held back while stopped has been done.
  void awaitTheKeyringsQueue() {
    // The call may fail or time out while the keyring is still catching up, so it is repeated
    // until one succeeds; the last error is kept for the message.
    Outcome listed;
    ASSERT_TRUE(waitFor([&] { return (listed = callIn(*session_, "return await shell.secrets.list();")).ok; }, kPatience))
        << "the keyring does not answer: " << listed.error;
  }

  // Waits, longer than the bus's call timeout, for the page to show `expression` as a text.
  std::string awaitText(const std::string& what, const std::string& expression) {
    // Null is read until the element exists, so being a string is the sign that it is shown. The
    // limit of 120 s leaves room for the bus's own timeout of 25 s and for a slow machine on top.
    json shown;
    if (waitFor([&] { return (shown = read(expression)).is_string(); }, 120s)) return shown.get<std::string>();
    throw StepFailed(what + " never showed:\n" + pageText());
  }

  static int secretServicePid() {
    // Asks the bus daemon itself which process owns the Secret Service's name, so the signal goes
    // to the very process the app talks to, whatever program that is.
    const Finished reply =
        run(toolPath("dbus-send"), currentEnvironment(),
            {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"});
    // The reply ends in a line such as uint32 4711. The search finds the last such mark, and 7 is
    // the length of the mark with its blank, so the conversion starts at the first digit and stops
    // at the line's end.
    const auto at = reply.out.rfind("uint32 ");
    if (reply.exitCode != 0 || at == std::string::npos) {
      throw std::runtime_error("no Secret Service on the session bus: " + reply.out + reply.err);
    }
    return std::stoi(reply.out.substr(at + 7));
  }

  void stopKeyring() {
    // Looked up each time and remembered before the signal is sent, so that resumeKeyring and
    // TearDown know whom to wake.
    keyringPid_ = secretServicePid();
    if (::kill(keyringPid_, SIGSTOP) != 0) throw std::runtime_error("the keyring could not be stopped");
  }

  void resumeKeyring() {
    // The check matters: a process id of -1 given to kill would address every process the user may
    // signal, not none.
    if (keyringPid_ > 0) ::kill(keyringPid_, SIGCONT);
    // Marks the keyring as running, so that a further call, such as the one in TearDown, does
    // nothing.
    keyringPid_ = -1;
  }

  int keyringPid_ = -1;
  Cluster cluster_;
  // The OpenAI-compatible server of the set-up: nothing listens there.
  std::string serverUrl_;
};

}  // namespace

TEST_F(CorvaneStory, FromFirstStartToResultsAndBackAfterARestart) {
  // This test does not clear the folders itself but insists on finding no settings, so it has to
  // run before any test that leaves a config.json behind.
  ASSERT_FALSE(fs::exists(appConfigDir() / "config.json")) << "not a first start: " << appConfigDir();
  const json customerRows = customerGridRows();

  step("A first start shows the checklist under an empty title bar.");
  startApp();
  // The wait is for the first drawing; the reads after it take place at once, because heading and
  // buttons belong to the screen that is now shown.
  awaitShows("the screen at a first start", shows::kScreen, "checklist");
  EXPECT_EQ(read(shows::kChecklistHeading), "Welcome to Corvane!");
  EXPECT_EQ(read(shows::kChecklistButtons), json({"Add a database", "Configure"}));
  EXPECT_EQ(read(shows::kTitleBarControls), json::array()) << "the title bar has controls before setup";

  step("The providers first: LM Studio at the stream server's address.");
  pressButton("Configure");
  awaitShows("the sheet opened by Configure", shows::kSheetTitle, "Model providers");
  // Until setup is complete there is no settings overview to go back to, so the first sheet offers
  // no way back, while the provider's form, one level deeper, does.
  EXPECT_EQ(read(shows::kBackButton), false) << "a Back button on the providers while setup is incomplete";
  pressRowButton("LM Studio", "Configure");
  awaitShows("the sheet after Configure on LM Studio", shows::kSheetTitle, "LM Studio settings");
  EXPECT_EQ(read(shows::kBackButton), true) << "no Back button to the providers";
  // The focus is awaited and not read at once, since it may move only after the sheet has been
  // drawn.
  awaitShows("the focus on the URL box", shows::kFocusedField, true, {"LM Studio URL"});
  typeIntoField("LM Studio URL", lmStudioUrl_);
  pressButton("Save");
  awaitShows("the sheet after saving the URL with setup still incomplete", shows::kSheetTitle, nullptr);
  // The button's new name is the sign that the provider was saved; Add a database remains as the
  // step still missing.
  awaitShows("the checklist once a provider is set", shows::kChecklistButtons,
             json({"Add a database", "Edit providers"}));
  EXPECT_EQ(read(shows::kScreen), "checklist");

  step("Then the database, typed field by field over the editor's defaults.");
  pressButton("Add a database");
  awaitShows("the sheet opened by Add a database", shows::kSheetTitle, "Connection details");
  EXPECT_EQ(read(shows::kBackButton), false) << "a Back button in the editor while setup is incomplete";
  // This wait makes sure that the form is filled in; Port and User are then read straight away as
  // part of the same form.
  awaitShows("the Host box's default", shows::kFieldValue, "localhost", {"Host"});
  EXPECT_EQ(read(shows::kFieldValue, {"Port"}), "5432");
  EXPECT_EQ(read(shows::kFieldValue, {"User"}), "root");
  typeIntoField("Nickname", kConnectionLabel);
  typeIntoField("Host", cluster_.host);
  typeIntoField("Port", cluster_.port);
  typeIntoField("User", cluster_.user);
  typeIntoField("Password", cluster_.password);
  typeIntoField("Database", cluster_.database);
  pressButton("Save");
  awaitShows("the sheet after the save that completes setup", shows::kSheetTitle, nullptr);
  awaitShows("the screen once setup is complete", shows::kScreen, "workspace");
  // A user can type a question at once: after the save that completes setup, the focus goes to the
  // box with the id question.
  awaitShows("the focus once setup is complete", shows::kFocused, "question");
  // The same expression gave an empty list on the checklist; the four controls appear together
  // with the workspace, in this order.
  EXPECT_EQ(read(shows::kTitleBarControls), json({"Schema", "Model", "Database", "Settings"}));
  EXPECT_EQ(read(shows::kSelectText, {"Database"}), kConnectionLabel);

  step("Without an OpenAI key only LM Studio's models can be picked: the one it reports, or whichever it has loaded.");
  click("the Model select", finds::kSelectTrigger, {"Model"});
  // The list holds the provider's general entry and the one model the stream server reports. An
  // entry of another provider would break the equality, even a disabled one.
  awaitShows("the model options", shows::kOptions,
             json::array({{{"text", "LM Studio"}, {"disabled", false}},
                          {{"text", "stream-model"}, {"disabled", false}}}));
  pressEscape();
  awaitShows("the model options after Escape", shows::kOptionCount, 0);
  pick("Model", "LM Studio");

  step("A question streams the stream server's answer into the SQL box.");
  typeIntoBox("question", kQuestion);
  pressButton("Generate SQL");
  awaitShows("the SQL box after generating", shows::kBoxValue, kAnswer, {"sql"});
  // While an answer streams this button is replaced, so its return marks the end of the stream.
  // The SQL text alone is not proof, as it could already be complete with the stream still open.
  awaitShows("the Generate SQL button after the stream", shows::kButtonShown, true, {"Generate SQL"});
  // A null heading means that no error panel is on the page at all.
  EXPECT_EQ(read(shows::kErrorHeading), nullptr);

  step("Running it shows the rows in the query's order.");
  pressButton("Execute");
  // The rows were inserted as 3, 1, 2, so a match shows both that the query ran and that the grid
  // keeps the order in which the rows arrived.
  awaitShows("the results of the generated query", shows::kGrid, {{"columns", {"name"}}, {"rows", customerRows}});
  awaitShows("the count above the grid", shows::kResultCount, "3 rows");

  step("A long error stays within the window and scrolls inside the panel, line by line.");
  typeIntoBox("sql", kLongErrorQuery);
  pressButton("Execute");
  awaitShows("the error panel's heading for the long error", shows::kErrorHeading, "Error executing query:");
  // Read once as an object so that all four properties describe the same moment; each message
  // prints the whole object.
  const json fit = read(shows::kErrorPanelFit);
  EXPECT_EQ(fit.value("withinWindow", false), true) << "the panel runs past the window: " << fit.dump();
  EXPECT_EQ(fit.value("scrolls", false), true) << fit.dump();
  EXPECT_EQ(fit.value("selectable", false), true) << fit.dump();
  // The server's 120 lines, and whatever context it adds, each on its own line.
  EXPECT_GE(fit.value("lines", 0), 120) << fit.dump();
  // This expression is not a mere reading: it scrolls the panel to its end and then measures
  // whether the last line of text lies inside the panel's box, allowing one pixel for rounding.
  EXPECT_EQ(read(shows::kErrorPanelEndShown), true) << "the panel's last line cannot be scrolled to";

  step("A failing query shows the server's message instead.");
  typeIntoBox("sql", kMissingTableQuery);
  pressButton("Execute");
  awaitShows("the error panel's heading", shows::kErrorHeading, "Error executing query:");
  EXPECT_THAT(read(shows::kErrorMessage).get<std::string>(),
              HasSubstr("relation \"orders_nobody_made\" does not exist"));
  // The error replaces the earlier results: old rows beside a new error could be taken for the
  // failed query's result.
  EXPECT_EQ(read(shows::kGrid), nullptr) << "the grid stays beside the error";

  step("A model server that refuses the connection: the panel shows the worker's own line.");
  pressButton("Settings");
  awaitShows("the sheet opened by Settings", shows::kSheetTitle, "Settings");
  pressRowButton("LM Studio", "Edit");
  awaitShows("the sheet after Edit on LM Studio", shows::kSheetTitle, "LM Studio settings");
  // From here until the address is set back, any generation fails; the steps that follow this one
  // rely on it being restored.
  typeIntoField("LM Studio URL", refusingUrl_);
  pressButton("Save");
  awaitShows("the sheet after saving the refusing URL", shows::kSheetTitle, "Settings");
  pressEscape();
  awaitShows("the sheet after Escape", shows::kSheetTitle, nullptr);
  // Closing the sheet returns the focus to the button that opened it, found here by its accessible
  // name.
  awaitShows("the focus after the sheet closed", shows::kFocused, "Settings");
  pressButton("Generate SQL");
  awaitShows("the error panel's heading for the refused connection", shows::kErrorHeading, "Error generating query:");
  // LM Studio's loaded model is asked for first: that request is the one refused.
  EXPECT_THAT(read(shows::kErrorMessage).get<std::string>(), HasSubstr("GET \"" + refusingUrl_ + "/v1/models\""));
  // A failed generation must not touch the SQL box: the query typed before it is still there.
  awaitShows("the SQL box after the failed generation", shows::kBoxValue, kMissingTableQuery, {"sql"});
  pressButton("Settings");
  awaitShows("the sheet opened by Settings", shows::kSheetTitle, "Settings");
  pressRowButton("LM Studio", "Edit");
  awaitShows("the sheet after Edit on LM Studio", shows::kSheetTitle, "LM Studio settings");
  // Puts the working address back, because the settings row, the restart and config.json are all
  // compared with it further down.
  typeIntoField("LM Studio URL", lmStudioUrl_);
  pressButton("Save");
  awaitShows("the sheet after saving the stream server's URL", shows::kSheetTitle, "Settings");
  pressEscape();
  awaitShows("the sheet after Escape", shows::kSheetTitle, nullptr);

  step("An OpenAI key, stored through the settings; with setup complete, saves return to the overview.");
  pressButton("Settings");
  awaitShows("the sheet opened by Settings", shows::kSheetTitle, "Settings");
  EXPECT_EQ(read(shows::kBackButton), false) << "a Back button on the overview";
  pressRowButton("OpenAI", "Configure");
  awaitShows("the sheet after Configure on OpenAI", shows::kSheetTitle, "OpenAI settings");
  EXPECT_EQ(read(shows::kBackButton), true);
  typeIntoField("OpenAI API Key", kOpenAiKey);
  pressButton("Save");
  // The same Save that closed the sheet during setup now leads back to the overview, as setup is
  // complete.
  awaitShows("the sheet after saving the key with setup complete", shows::kSheetTitle, "Settings");
  awaitShows("the OpenAI row", shows::kRowSubtitle, kMaskedKey, {"OpenAI"});
  EXPECT_EQ(read(shows::kRowSubtitle, {"LM Studio"}), lmStudioUrl_);
  // The connection's subtitle is made of database and host; neither user nor password is part of
  // the expected text.
  EXPECT_EQ(read(shows::kRowSubtitle, {kConnectionLabel}), cluster_.database + "@" + cluster_.host);
  // Searches the visible text of the whole page together with the recorded presses, not just the
  // provider's row.
  EXPECT_THAT(pageText(), Not(HasSubstr(kOpenAiKey))) << "the key is shown";
  pressEscape();
  awaitShows("the sheet after Escape", shows::kSheetTitle, nullptr);

  // Settings are written as they change; a user takes longer than this wait to quit.
  const fs::path configFile = appConfigDir() / "config.json";
  ASSERT_TRUE(waitFor(
      [&] {
        // A file that is missing or only half written parses to a discarded value, which is not an
        // object, so the wait goes on instead of throwing.
        const json saved = json::parse(readFile(configFile), nullptr, false);
        // The defaults given to value differ from the expected texts, so a missing setting cannot
        // pass. The empty model name is how the entry LM Studio, picked above, is stored.
        return saved.is_object() && saved.value("selectedProvider", json()) == "lm_studio" &&
               saved.value("selectedModel", json()) == "" &&
               saved.value("queryInputValue", "") == kMissingTableQuery;
      },
      kPatience))
      << "config.json never held the last changes:\n"
      << readFile(configFile);
  // Asked for separately, because the key goes to the credential store and config.json says
  // nothing about whether it has arrived. Quitting before both have settled would test the saving,
  // not the restoring.
  ASSERT_TRUE(waitFor(
      [&] {
        return callIn(*session_, "return await shell.secrets.get(args.name);", {{"name", kOpenAiKeySecret}}).value ==
               kOpenAiKey;
      },
      kPatience))
      << "the key never reached the Secret Service";

  step("Started again, the app comes back set up, with the secrets from the Secret Service.");
  quitApp();
  startApp();
  json firstScreen;
  // Keeps the first screen that is not null. The check after it would catch a checklist that
  // flashes up before the settings have been read, which a plain wait for the workspace would let
  // pass.
  ASSERT_TRUE(waitFor([&] { return !(firstScreen = read(shows::kScreen)).is_null(); }, kPatience))
      << "nothing drawn after the restart:\n"
      << pageText();
  EXPECT_EQ(firstScreen, "workspace") << "the checklist came first after the restart";
  awaitShows("the screen after a restart", shows::kScreen, "workspace");
  EXPECT_EQ(read(shows::kSelectText, {"Database"}), kConnectionLabel);
  EXPECT_EQ(read(shows::kSelectText, {"Model"}), "LM Studio");

  pressButton("Settings");
  awaitShows("the sheet opened by Settings after the restart", shows::kSheetTitle, "Settings");
  awaitShows("the OpenAI row after the restart", shows::kRowSubtitle, kMaskedKey, {"OpenAI"});
  EXPECT_EQ(read(shows::kRowSubtitle, {"LM Studio"}), lmStudioUrl_);
  pressRowButton(kConnectionLabel, "Edit");
  awaitShows("the sheet opened by Edit", shows::kSheetTitle, "Connection details");
  // The password is not in config.json, as the end of this story checks, so a filled box shows
  // that it was fetched from the credential store.
  awaitShows("the password box after the restart", shows::kFieldValue, cluster_.password, {"Password"});
  const std::pair<const char*, std::string> fields[] = {{"Nickname", kConnectionLabel},
                                                        {"Host", cluster_.host},
                                                        {"Port", cluster_.port},
                                                        {"User", cluster_.user},
                                                        {"Database", cluster_.database}};
  // The awaited password shows that the form is filled; the other fields are read directly, and
  // the label in the message tells which one differs.
  for (const auto& [label, value] : fields) EXPECT_EQ(read(shows::kFieldValue, {label}), value) << label;
  pressButton("← Back");
  awaitShows("the sheet after Back", shows::kSheetTitle, "Settings");
  pressEscape();
  awaitShows("the sheet after Escape", shows::kSheetTitle, nullptr);

  step("The restored password is the one the worker gets: nothing else in the environment would do.");
  // The text saved before the restart has to arrive first. Typing earlier could be overwritten by
  // it.
  awaitShows("the SQL box after the restart", shows::kBoxValue, kMissingTableQuery, {"sql"});
  typeIntoBox("sql", kAnswer);
  // Undo and redo in the SQL editor reach it through the window's keys.
  const std::string sqlEditor = awaitElement("the SQL box", finds::kBox, {"sql"});
  session_->sendKeys(sqlEditor, std::string(WebKeys::kControl) + "z");
  // Checks only that the text is no longer the typed query, since how much one undo takes back
  // depends on how the editor groups the keys. The redo after it has to bring the exact text
  // again.
  awaitShows("the SQL box after Ctrl+Z", "boxText(document.getElementById('sql')) !== a[0]", true, {kAnswer});
  session_->sendKeys(sqlEditor, std::string(WebKeys::kControl) + "y");
  awaitShows("the SQL box after Ctrl+Y", shows::kBoxValue, kAnswer, {"sql"});
  pressButton("Execute");
  awaitShows("the results after the restart", shows::kGrid, {{"columns", {"name"}}, {"rows", customerRows}});

  step("A change is refused on a connection that does not allow changes, saying where to allow them.");
  typeIntoBox("sql", kChangeQuery);
  pressButton("Execute");
  awaitShows("the error panel after a refused change", shows::kErrorHeading, "Error executing query:");
  // Three parts are looked for: the app's explanation, the server's own words, and the name of the
  // setting that would allow the change.
  EXPECT_THAT(read(shows::kErrorMessage).get<std::string>(),
              AllOf(HasSubstr("This connection is read-only"), HasSubstr("cannot execute INSERT"),
                    HasSubstr("\"Allow changes to data\"")));

  step("A row limit below the result's size cuts it, and the line above the grid says so.");
  pressButton("Settings");
  awaitShows("the sheet opened by Settings", shows::kSheetTitle, "Settings");
  // There is no Save for this box: the new limit counts once it is typed, and the sheet is closed
  // with Escape.
  typeOver(awaitElement("the Row limit box", finds::kRowNumber, {"Row limit"}), "2");
  pressEscape();
  awaitShows("the sheet after Escape", shows::kSheetTitle, nullptr);
  typeIntoBox("sql", kAnswer);
  pressButton("Execute");
  // With a limit of 2, the rows of ids 1 and 2 remain and the third customer is cut off; the line
  // above the grid has to say so, as nothing else would show it.
  awaitShows("the first two customers", shows::kGrid,
             {{"columns", {"name"}}, {"rows", {customerRows[0], customerRows[1]}}});
  awaitShows("the count above the cut grid", shows::kResultCount, "Showing the first 2 rows");

  step("While a query runs Execute is Stop; Stop ends the statement on the server.");
  typeIntoBox("sql", kLongQuery);
  pressButton("Execute");
  // Waits until the server itself reports the statement as active. Pressing Stop before that would
  // test a query that had not yet started.
  ASSERT_TRUE(waitFor([&] { return activeLongQueries(cluster_) == 1; }, kPatience)) << pageText();
  pressButton("Stop");
  awaitShows("the panel after Stop", shows::kStoppedMessage, "The query was stopped.");
  // Asks the server, since the panel's message alone would also appear if the app had merely
  // stopped listening. The 10 s are shorter than the statement's own 30 s.
  EXPECT_TRUE(waitFor([&] { return activeLongQueries(cluster_) == 0; }, 10s)) << "the statement still runs";
  awaitShows("the Execute button after Stop", shows::kButtonShown, true, {"Execute"});

  step("config.json keeps the settings but neither secret.");
  // Read from the disk while the app still runs, after all the changes of the story, so it covers
  // the settings as they were last saved.
  const std::string onDisk = readFile(configFile);
  EXPECT_THAT(onDisk, Not(HasSubstr(cluster_.password)));
  EXPECT_THAT(onDisk, Not(HasSubstr(kOpenAiKey)));
  const json saved = json::parse(onDisk, nullptr, false);
  ASSERT_TRUE(saved.is_object()) << onDisk;
  EXPECT_EQ(saved.value("lmStudioUrl", json()), lmStudioUrl_);
  ASSERT_EQ(saved.value("databases", json::array()).size(), 1u) << onDisk;
  const json& connection = saved["databases"][0];
  EXPECT_EQ(connection.value("label", json()), kConnectionLabel);
  EXPECT_EQ(connection.value("host", json()), cluster_.host);
  // Typed as text but stored as a number, hence the conversion before comparing.
  EXPECT_EQ(connection.value("port", json()), std::stoi(cluster_.port));
  EXPECT_EQ(connection.value("user", json()), cluster_.user);
  EXPECT_EQ(connection.value("database", json()), cluster_.database);
  // The default found after a set-up that never touched the switch: changes are not allowed, which
  // is what made the INSERT fail above.
  EXPECT_EQ(connection.value("allowChanges", json()), false);

  step("Quitting while a query runs ends the statement on the server too.");
  // The SQL box still holds the long query from the step before, so pressing Execute starts it
  // again.
  pressButton("Execute");
  ASSERT_TRUE(waitFor([&] { return activeLongQueries(cluster_) == 1; }, kPatience)) << pageText();
  quitApp();
  // Counts backends after the app is gone: its worker must not leave a statement behind that keeps
  // the server busy.
  EXPECT_TRUE(waitFor([&] { return activeLongQueries(cluster_) == 0; }, 10s)) << "the statement outlived the app";
}

// Two saves with the keyring stopped in between: the second fails whole and
// says so, the restart shows the first exactly, and no secret of the story is
// in any log line or in any file under the config and data directories.
TEST_F(CorvaneSecrets, AKeyringStoppedBetweenTwoSavesLeavesTheFirstWhole) {
  // The key and the two passwords are distinct and occur nowhere else, so the search at the end
  // can tell which of the three turned up, and where.
  const std::string key = "sk-e2e-keyring-3f9b27c1d0";
  const std::string firstPassword = "pw-first-8d3c51e7";
  const std::string secondPassword = "pw-second-b64e09aa";
  const std::string label = "Warehouse";
  const fs::path configFile = appConfigDir() / "config.json";

  step("First save: an OpenAI key.");
  startApp();
  awaitShows("the screen at a first start", shows::kScreen, "checklist");
  pressButton("Configure");
  awaitShows("the sheet opened by Configure", shows::kSheetTitle, "Model providers");
  pressRowButton("OpenAI", "Configure");
  awaitShows("the sheet after Configure on OpenAI", shows::kSheetTitle, "OpenAI settings");
  typeIntoField("OpenAI API Key", key);
  pressButton("Save");
  awaitShows("the sheet after saving the key", shows::kSheetTitle, nullptr);

  step("Second save: a connection with a password, while the keyring runs.");
  pressButton("Add a database");
  awaitShows("the sheet opened by Add a database", shows::kSheetTitle, "Connection details");
  typeIntoField("Nickname", label);
  // The host need not exist: this test saves and reads back the connection but never runs a query
  // on it.
  typeIntoField("Host", "db-one.internal");
  typeIntoField("User", "reader");
  typeIntoField("Password", firstPassword);
  typeIntoField("Database", "stock");
  pressButton("Save");
  awaitShows("the screen once setup is complete", shows::kScreen, "workspace");
  ASSERT_TRUE(waitFor(
      [&] {
        // Both secrets in their own entries and no save in flight (its pending entry gone): the
        // keyring must not stop while this save is still putting its secrets in place.
        return callIn(*session_,
                      "const names = (await shell.secrets.list()).filter((n) => !n.startsWith('kept:'));"
                      "return names.length === 2 && !names.some((n) => n.startsWith('pending:'));")
                       .value == true &&
               readFile(configFile).find("db-one.internal") != std::string::npos;
      },
      kPatience))
      << "the second save never completed:\n"
      << readFile(configFile);
  // The notice must be absent now, or the wait for it after the keyring has stopped would succeed
  // at once for the wrong reason.
  EXPECT_EQ(read(shows::kNotice), nullptr) << "a notice although every save went through";

  step("The keyring stops; the connection moves to another host with another password.");
  // From here on calls to the credential store stay unanswered. Both earlier secrets are in place
  // by now, which the wait above made sure of.
  stopKeyring();
  pressButton("Settings");
  awaitShows("the sheet opened by Settings", shows::kSheetTitle, "Settings");
  pressRowButton(label, "Edit");
  awaitShows("the sheet opened by Edit", shows::kSheetTitle, "Connection details");
  typeIntoField("Host", "db-two.internal");
  typeIntoField("Password", secondPassword);
  pressButton("Save");
  // The sheet goes back to the overview before the outcome of the save is known; the failure
  // arrives later as a notice.
  awaitShows("the overview after the save", shows::kSheetTitle, "Settings");
  // The bus gives up on the stopped keyring after its call timeout (25 s).
  json notice;
  ASSERT_TRUE(waitFor(
      [&] {
        // Null means that there is no notice yet, so the last reading is kept and its text is
        // checked after the loop.
        notice = read(shows::kNotice);
        return notice.is_string();
      },
      120s))
      << "the failed save was never shown:\n"
      << pageText();
  EXPECT_THAT(notice.get<std::string>(), HasSubstr("Not saved: the database connections"));
  // Host and password belong together. With the new password not stored, the file has to keep the
  // old host as well, or the next start would pair the new host with the old password.
  EXPECT_THAT(readFile(configFile), HasSubstr("db-one.internal")) << "the file moved on without its password";

  step("The keyring runs again; a restart shows the second save, the last one that went through.");
  // Resumed before quitting, so that neither the closing app nor its next start meets a keyring
  // that does not answer.
  resumeKeyring();
  pressEscape();
  awaitShows("the sheet after Escape", shows::kSheetTitle, nullptr);
  quitApp();
  startApp();
  awaitShows("the screen after the restart", shows::kScreen, "workspace");
  EXPECT_EQ(read(shows::kNotice), nullptr);
  pressButton("Settings");
  awaitShows("the sheet opened by Settings after the restart", shows::kSheetTitle, "Settings");
  awaitShows("the OpenAI row after the restart", shows::kRowSubtitle, kMaskedKey, {"OpenAI"});
  // The row and the form both show the first host and the first password: no part of the failed
  // save survived the restart.
  EXPECT_EQ(read(shows::kRowSubtitle, {label}), "stock@db-one.internal");
  pressRowButton(label, "Edit");
  awaitShows("the sheet opened by Edit after the restart", shows::kSheetTitle, "Connection details");
  awaitShows("the password after the restart", shows::kFieldValue, firstPassword, {"Password"});
  EXPECT_EQ(read(shows::kFieldValue, {"Host"}), "db-one.internal");
  pressButton("← Back");
  awaitShows("the sheet after Back", shows::kSheetTitle, "Settings");
  // The app is closed before the search, so that files are no longer being written and the log is
  // complete.
  quitApp();

  step("No secret of the story in the log or on disk.");
  const std::vector<std::string> lines = driver_->outputLines();
  // Guards the search below against an empty log: a line that the app is known to print must be
  // there, otherwise finding no secret would say nothing.
  ASSERT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find("Persisting ") != std::string::npos; }))
      << "the app's log did not reach the test: the search below would prove nothing";
  const std::vector<std::string> secrets = {key, firstPassword, secondPassword};
  for (const std::string& line : lines) {
    // Every line is checked against all three secrets, the second password included, though its
    // save had failed.
    for (const std::string& secret : secrets) EXPECT_THAT(line, Not(HasSubstr(secret))) << "in the log";
  }
  int filesRead = 0;
  for (const char* root : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    // Walks both homes completely and not just the app's own folder, so a file left in an
    // unexpected place is searched too.
    for (const auto& entry : fs::recursive_directory_iterator(requiredEnv(root))) {
      if (!entry.is_regular_file()) continue;
      const std::string contents = readFile(entry.path());
      filesRead += 1;
      for (const std::string& secret : secrets) {
        EXPECT_THAT(contents, Not(HasSubstr(secret))) << "in " << entry.path();
      }
    }
  }
  // Guards against a vacuous pass, as with the log: if at most one file had been read, the folders
  // were not the ones the app writes to.
  EXPECT_GT(filesRead, 1);
}

// A save the app reports as not saved, because the keyring stopped, stays
// unsaved after the keyring runs again and does what it was asked meanwhile:
// the next start finds the settings of the set-up, for a password, a key and
// a removal alike.
TEST_F(CorvaneSecrets, ASaveReportedAsNotSavedStaysUnsavedWhenTheKeyringCatchesUp) {
  const std::string key = "sk-e2e-kept-5d0c2a91b7";
  step("Set up with the cluster and a key.");
  setUpWithTheCluster(key);

  // what names the change in the log, saved is the part of the notice that must name what was not
  // stored, and make carries it out, beginning at the settings overview and ending with Save.
  struct Change {
    const char* what;
    const char* saved;  // how the notice names what was not saved
    std::function<void()> make;
  };
  // The lambdas capture by reference and run within this test. The three cases are a replaced
  // secret of the connection, a replaced key and a removed key.
  const std::vector<Change> changes = {
      {"a new password for the connection", "the database connections",
       [&] {
         pressRowButton(kConnectionLabel, "Edit");
         awaitShows("the sheet opened by Edit", shows::kSheetTitle, "Connection details");
         typeIntoField("Password", "pw-never-saved-61c0");
         pressButton("Save");
       }},
      {"a new key for the server", "the OpenAI-compatible server key",
       [&] {
         pressRowButton("OpenAI-compatible server", "Edit");
         awaitShows("the server's form", shows::kSheetTitle, "OpenAI-compatible server settings");
         typeIntoField("API Key (optional)", "sk-e2e-never-saved-0b9e");
         pressButton("Save");
       }},
      {"the server's key removed", "the OpenAI-compatible server key",
       [&] {
         pressRowButton("OpenAI-compatible server", "Edit");
         awaitShows("the server's form", shows::kSheetTitle, "OpenAI-compatible server settings");
         // Typing an empty text clears the box, so this save asks for the key to be removed rather
         // than changed.
         typeIntoField("API Key (optional)", "");
         pressButton("Save");
       }},
  };
  // Each round ends with the app restarted and showing the set-up's settings, so the next one
  // starts from the same state. Running all three in one loop also shows that one failed save does
  // not spoil the next.
  for (const Change& change : changes) {
    step(std::string("The keyring stops; ") + change.what + " is not saved.");
    // The process id is looked up anew in each round, since resumeKeyring forgets it.
    stopKeyring();
    pressButton("Settings");
    awaitShows("the sheet opened by Settings", shows::kSheetTitle, "Settings");
    change.make();
    awaitShows("the overview after the change", shows::kSheetTitle, "Settings");
    // The bus gives up on the stopped keyring after its call timeout (25 s).
    EXPECT_THAT(awaitText("the failed save", shows::kNotice), AllOf(StartsWith("Not saved: "), HasSubstr(change.saved)));

    step("The keyring runs again and does what it was asked; a restart finds the set-up's settings.");
    resumeKeyring();
    // The heart of the test: the frozen keyring may now carry out the very store or removal that
    // the app has reported as failed. A restart before that had happened would prove nothing.
    awaitTheKeyringsQueue();
    pressEscape();
    awaitShows("the sheet after Escape", shows::kSheetTitle, nullptr);
    quitApp();
    startApp();
    awaitShows("the screen after the restart", shows::kScreen, "workspace");
    EXPECT_EQ(read(shows::kNotice), nullptr);
    // Together with the query after it this covers both secrets: the form must show the original
    // key, and the original password must still connect.
    expectTheKey(key);
    executeAndSeeTheCustomers("the rows with the set-up's password");
  }
  quitApp();
}

// A keyring that hangs at start: the window draws at once and names the
// credential store; Execute waits for the password and says why it cannot
// run without it; once the keyring answers the notice goes and Execute runs.
TEST_F(CorvaneSecrets, AHungKeyringAtStartDrawsAtOnceAndAQueryWaitsForItsPassword) {
  const std::string key = "sk-e2e-hung-8e41f0c2d6";
  step("Set up with the cluster and a key.");
  setUpWithTheCluster(key);
  // The secrets have to be stored and the app closed before the keyring is frozen, so that the
  // next start is the first to meet it.
  quitApp();

  step("The keyring stops; the next start draws the workspace at once and says what it waits for.");
  // Frozen before the start, so even the app's first read of its secrets gets no answer.
  stopKeyring();
  startApp();
  // The settings in config.json are enough to draw the workspace; waiting for the secrets first
  // would hold this back.
  awaitShows("the screen with the keyring stopped", shows::kScreen, "workspace");
  EXPECT_THAT(awaitText("the credential store's notice", shows::kCredentialStoreNotice),
              AllOf(HasSubstr("credential store"), HasSubstr("not read yet")));

  step("Execute does not connect without the password: it says why.");
  typeIntoBox("sql", kAnswer);
  pressButton("Execute");
  // May take as long as the bus's timeout, hence awaitText with its longer limit. The message is
  // read again below for the detailed check.
  awaitText("the error of a run without its password", shows::kErrorMessage);
  EXPECT_EQ(read(shows::kErrorHeading), "Error executing query:");
  // The two phrases that must be absent come from connecting without a password. Their absence
  // shows that the query was held back and not sent off to fail at the server.
  EXPECT_THAT(read(shows::kErrorMessage).get<std::string>(),
              AllOf(HasSubstr("credential store"), Not(HasSubstr("password authentication")),
                    Not(HasSubstr("no password supplied"))));

  step("The keyring runs again: the notice goes and Execute connects with the stored password.");
  resumeKeyring();
  // Nobody presses anything here: the app has to notice by itself that the credential store
  // answers again and then withdraw its notice.
  awaitShows("the credential store's notice once it answers", shows::kCredentialStoreNotice, nullptr);
  executeAndSeeTheCustomers("the rows once the keyring answers");
  expectTheKey(key);
  quitApp();
}

// A settings file that cannot be used: the window says so, names the copy, and
// brings the settings back from it, secrets included, once it is fixed.
TEST_F(CorvaneSecrets, AnUnusableSettingsFileIsNamedAndRestoredFromItsCopy) {
  const std::string key = "sk-e2e-unusable-4a7d93e0c1";
  const fs::path configFile = appConfigDir() / "config.json";
  step("Set up with the cluster and a key, then break config.json by hand.");
  setUpWithTheCluster(key);
  quitApp();
  // Read after quitting, so these are the final bytes; the broken version is built from them and
  // the expected position is computed in them.
  const std::string written = readFile(configFile);
  const std::string intact = "\"autoFixQueries\": true,";
  const auto at = written.find(intact);
  // If the app wrote the setting in another form, the replacement below would have nothing to
  // replace, so the test stops here and shows the file.
  ASSERT_NE(at, std::string::npos) << written;
  std::string broken = written;
  // The first comma still belongs to valid JSON, and the second is where parsing has to fail. All
  // other settings stay as they were.
  broken.replace(at, intact.size(), "\"autoFixQueries\": true,,,");
  {
    // The inner block closes the stream, so the whole text is on disk before the app starts.
    std::ofstream out(configFile, std::ios::binary | std::ios::trunc);
    out << broken;
  }
  // Where the text stops being JSON: the second comma.
  const auto lineStart = written.rfind('\n', at) + 1;
  // Lines and columns count from 1. With the setting indented by two blanks and 23 characters
  // long, its first character is in column 3, its own comma in column 25 and the offending one in
  // column 26, which is 2 + 23 + 1.
  const std::string place = "line " + std::to_string(std::count(written.begin(), written.begin() + at, '\n') + 1) +
                            ", column " + std::to_string(at - lineStart + intact.size() + 1);

  step("The start says what happened and where the copy is.");
  startApp();
  const std::string notice = awaitText("the notice of the unusable file", shows::kUnusableConfigNotice);
  std::vector<fs::path> copies;
  for (const auto& entry : fs::directory_iterator(appConfigDir())) {
    // The rest of the name varies, so the copy is recognised by its beginning.
    if (entry.path().filename().string().starts_with("config.unusable-")) copies.push_back(entry.path());
  }
  // Exactly one: none would mean that the unusable file was lost, and two that it was set aside
  // twice.
  ASSERT_EQ(copies.size(), 1u) << notice;
  const fs::path copy = copies.front();
  EXPECT_THAT(notice, AllOf(HasSubstr(configFile.string()), HasSubstr(place), HasSubstr(copy.string())));
  // Without usable settings the app behaves as at a first start, but with the notice on top.
  EXPECT_EQ(read(shows::kScreen), "checklist");

  step("Restoring the copy as it is says where it still fails.");
  pressButton("Restore from the copy");
  awaitShows("the notice after restoring the unfixed copy", "textOf(first('.unusable-config-notice__text', document))?.includes('still cannot be used') ?? false", true);
  // The same place as before, which also shows that the copy was kept as it was, without a repair
  // or a new layout.
  EXPECT_THAT(read(shows::kUnusableConfigNotice).get<std::string>(), HasSubstr(place));

  step("Fixed by hand, the copy comes back with the connection, its password and the key.");
  std::string fixed = readFile(copy);
  const auto commas = fixed.find("true,,,");
  ASSERT_NE(commas, std::string::npos) << fixed;
  // 7 is the length of the text that was found, so the two extra commas go and the setting reads
  // as it did before the damage.
  fixed.replace(commas, 7, "true,");
  {
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << fixed;
  }
  // The button reads the copy from disk again: it was repaired while the app was running, and no
  // restart lies in between.
  pressButton("Restore from the copy");
  awaitShows("the screen after restoring", shows::kScreen, "workspace");
  awaitShows("the notice once restored", shows::kUnusableConfigNotice, nullptr);
  EXPECT_EQ(read(shows::kSelectText, {"Database"}), kConnectionLabel);
  // The secrets were never in the file. They come back because the restored connection still leads
  // to its entries in the credential store.
  executeAndSeeTheCustomers("the rows with the restored password");
  expectTheKey(key);

  step("The restored settings are saved: a restart finds them.");
  quitApp();
  // The copy alone is not enough: after restoring, config.json itself must hold the connection
  // again, or the next start would bring the notice back.
  EXPECT_THAT(readFile(configFile), HasSubstr(cluster_.host));
  startApp();
  awaitShows("the screen after the restart", shows::kScreen, "workspace");
  EXPECT_EQ(read(shows::kUnusableConfigNotice), nullptr);
  executeAndSeeTheCustomers("the rows after the restart");
  quitApp();
}

// What is typed in the two boxes, neither generated nor executed, is there
// again after quitting at once and a new start: by Ctrl+Q, and by the window
// manager's close request (the window's close button).
TEST_F(CorvaneSecrets, TextTypedJustBeforeQuittingIsThereAfterARestart) {
  // Each way pairs a name for the messages with a function of the type quitApp takes; both get the
  // window's id.
  const struct {
    const char* how;
    void (*quit)(const std::string& window);
  } ways[] = {{"Ctrl+Q", pressCtrlQ}, {"the close button", requestClose}};
  setUpWithTheCluster("sk-e2e-typed-19c2b7e05a");
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    // Texts of their own, so that a text saved before cannot pass for this one.
    const std::string question = std::string("Which customers signed up first? (") + way.how + ")";
    // The name of the way goes into a comment at the end of the SQL, so the text is unique and
    // would still be valid SQL.
    const std::string sql = std::string("SELECT 42 AS typed_not_run; -- ") + way.how;
    step(std::string("Type in both boxes, and quit at once by ") + way.how + ".");
    typeIntoBox("question", question);
    typeIntoBox("sql", sql);
    // No wait for config.json comes before this, unlike in the first story. The saving has to
    // happen as part of quitting.
    quitApp(way.quit);

    step("The next start shows both texts.");
    startApp();
    awaitShows("the screen after the restart", shows::kScreen, "workspace");
    awaitShows("the question after the restart", shows::kBoxValue, question, {"question"});
    awaitShows("the SQL after the restart", shows::kBoxValue, sql, {"sql"});
  }
  // The last round leaves the app running after its restart, so it is closed here.
  quitApp();
}

namespace {

// A typing slip the server refuses; the stream server's answer is its correction.
constexpr const char* kSlipQuery = "SELECT nme FROM customers ORDER BY id;";
constexpr const char* kShiftKey = "\uE008";

namespace history {
// Gives pairs of question and SQL in the order shown. A query typed by hand has no question
// element, so the first half of its pair is null.
constexpr const char* kEntries = R"JS(all('.history-entry').map((e) =>
  [textOf(e.querySelector('.history-entry__question')), textOf(e.querySelector('.history-entry__sql'))]))JS";
// Finds an entry by its exact SQL. If two entries have the same text, the one nearer the top is
// taken.
constexpr const char* kEntry = "all('.history-entry').find((e) => textOf(e.querySelector('.history-entry__sql')) === a[0]) ?? null";
constexpr const char* kSearchBox = "first('input[aria-label=\"Search the history\"]')";
constexpr const char* kOpen = "first('[role=\"dialog\"].history-sheet', document) !== null";
// The line that the error panel shows beside its fix button, null while there is none.
constexpr const char* kFixNote = "textOf(first('.fix-bar-note', document))";
}  // namespace history

// The entries of the history file, newest first.
std::vector<json> historyFileEntries(const fs::path& file) {
  std::vector<json> entries;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // A line that cannot be parsed is still added, as a discarded value, so the size counts all
    // lines that are not empty. The entries keep the order of the lines in the file.
    if (!line.empty()) entries.push_back(json::parse(line, nullptr, false));
  }
  return entries;
}

}  // namespace

TEST_F(CorvaneStory, TheHistoryAfterARestartAndAFailedQueryFixedByTheModel) {
  startOverAsAtAFirstStart();
  const json customerRows = customerGridRows();
  // Lies beside config.json, so clearing the config folder at the start also empties the history.
  const fs::path historyFile = appConfigDir() / "history.jsonl";

  step("Set up with LM Studio at the stream server and the cluster.");
  startApp();
  setUpThroughTheChecklist();

  step("A generated query runs.");
  typeIntoBox("question", kQuestion);
  pressButton("Generate SQL");
  awaitShows("the SQL box after generating", shows::kBoxValue, kAnswer, {"sql"});
  awaitShows("the Generate SQL button after the stream", shows::kButtonShown, true, {"Generate SQL"});
  pressButton("Execute");
  awaitShows("the results of the generated query", shows::kGrid, {{"columns", {"name"}}, {"rows", customerRows}});

  step("A slip typed by hand fails on the real server; Fix with AI streams the correction into the SQL box.");
  typeIntoBox("sql", kSlipQuery);
  pressButton("Execute");
  awaitShows("the error panel's heading", shows::kErrorHeading, "Error executing query:");
  EXPECT_THAT(read(shows::kErrorMessage).get<std::string>(), HasSubstr("column \"nme\" does not exist"));
  // The fix sends the failed query to the model server, whose fixed answer is kAnswer; the SQL box
  // is replaced without anything being run.
  pressButton("Fix with AI");
  awaitShows("the SQL box after the fix", shows::kBoxValue, kAnswer, {"sql"});
  awaitShows("what the panel says once the fix is in", history::kFixNote,
             "The corrected SQL is in the SQL box: press Execute to run it.");
  // The user still executes: until then the failure stays and no grid shows.
  EXPECT_EQ(read(shows::kErrorHeading), "Error executing query:");
  // The grid of the run before last must not come back when only the text in the box has changed.
  EXPECT_EQ(read(shows::kGrid), nullptr);
  pressButton("Execute");
  awaitShows("the results of the corrected query", shows::kGrid, {{"columns", {"name"}}, {"rows", customerRows}});
  // A successful run clears the error panel that was deliberately left standing until now.
  EXPECT_EQ(read(shows::kErrorHeading), nullptr);

  step("The three runs are in the history file, newest first, without the password.");
  std::vector<json> written;
  // The history is written after the results are shown, so the file is polled. The entries are
  // kept in a variable outside the lambda for the checks that follow.
  ASSERT_TRUE(waitFor([&] { return (written = historyFileEntries(historyFile)).size() == 3; }, kPatience))
      << historyFile << " holds " << written.size() << " entries";
  std::ifstream raw(historyFile);
  std::stringstream text;
  text << raw.rdbuf();
  // The check runs over the raw text and not over chosen fields, so a password anywhere in the
  // file would be found.
  EXPECT_THAT(text.str(), Not(HasSubstr(cluster_.password)));
  EXPECT_EQ(written[0].value("sql", ""), kAnswer);
  EXPECT_EQ(written[0].value("question", json()), kQuestion);
  EXPECT_EQ(written[0].value("rowCount", -1), 3);
  EXPECT_EQ(written[1].value("sql", ""), kSlipQuery);
  // The default is a text on purpose: a missing question would yield that text and fail, so only a
  // stored null passes.
  EXPECT_EQ(written[1].value("question", json("not null")), nullptr);
  EXPECT_THAT(written[1].value("error", ""), HasSubstr("column \"nme\" does not exist"));
  EXPECT_EQ(written[2].value("connection", ""), kConnectionLabel);

  step("After a restart, Ctrl+H shows them; a search finds the slip and choosing it brings it back.");
  quitApp();
  startApp();
  awaitShows("the screen after the restart", shows::kScreen, "workspace");
  // Typed so that the next step can show that choosing an entry without a question leaves this box
  // alone.
  typeIntoBox("question", "Something else entirely");
  session_->sendKeys(session_->activeElement(), std::string(WebKeys::kControl) + "h");
  awaitShows("the history panel opened by Ctrl+H", history::kOpen, true);
  awaitShows("the history after the restart", history::kEntries,
             json::array({{kQuestion, kAnswer}, {nullptr, kSlipQuery}, {kQuestion, kAnswer}}));
  typeOver(awaitElement("the history's search box", history::kSearchBox, json::array()), "nme");
  awaitShows("the history searched for nme", history::kEntries, json::array({{nullptr, kSlipQuery}}));
  click("the slip in the history", history::kEntry, {kSlipQuery});
  awaitShows("the history panel after choosing", history::kOpen, false);
  // The panel closes first and the text arrives in the box; choosing an entry only fills the boxes
  // and does not run it.
  awaitShows("the SQL box after choosing the slip", shows::kBoxValue, kSlipQuery, {"sql"});
  EXPECT_EQ(read(shows::kBoxValue, {"question"}), "Something else entirely");

  step("Choosing the corrected query brings its question back too; Ctrl+Shift+F fixes the slip again.");
  pressButton("History");
  awaitShows("the history panel opened by its button", history::kOpen, true);
  // The newest entry is the corrected query, which carries the question that the user had asked in
  // the beginning, so both boxes change this time.
  click("the newest entry", "all('.history-entry')[0] ?? null", json::array());
  awaitShows("the question box after choosing", shows::kBoxValue, kQuestion, {"question"});
  EXPECT_EQ(read(shows::kBoxValue, {"sql"}), kAnswer);
  typeIntoBox("sql", kSlipQuery);
  pressButton("Execute");
  awaitShows("the error panel's heading", shows::kErrorHeading, "Error executing query:");
  // Shift is held along with Control until the end of the call. The shortcut does the same as the
  // Fix with AI button did above.
  session_->sendKeys(session_->activeElement(), std::string(WebKeys::kControl) + kShiftKey + "f");
  awaitShows("the SQL box after Ctrl+Shift+F", shows::kBoxValue, kAnswer, {"sql"});

  step("A history file damaged between two runs: the next start shows what is readable, says so, keeps the file.");
  // Four entries: the three from before and the slip run once more. The second fix was not
  // executed and so adds none.
  ASSERT_TRUE(waitFor([&] { return historyFileEntries(historyFile).size() == 4; }, kPatience));
  quitApp();
  // An entry cut off in the middle, as a write that was interrupted would leave it. It is no valid
  // JSON and has no line break at its end.
  const std::string halfLine = "{\"at\": \"2026-12-16T1";
  {
    std::ofstream out(historyFile, std::ios::app);
    out << halfLine;
  }
  // Remembers the file's bytes before the app sees them, for the comparison with the copy at the
  // end.
  std::stringstream damaged;
  damaged << std::ifstream(historyFile).rdbuf();
  startApp();
  awaitShows("the screen after the restart", shows::kScreen, "workspace");
  pressButton("History");
  awaitShows("the history panel", history::kOpen, true);
  // The damaged line is left out, and the four good entries are unaffected by it.
  awaitShows("the readable entries", "all('.history-entry').length", 4);
  const std::string notice = read("textOf(first('.history-sheet__notice'))").get<std::string>();
  EXPECT_THAT(notice, AllOf(HasSubstr("1 line of " + historyFile.string() + " could not be read"),
                            HasSubstr("the 4 readable entries are shown")));
  std::vector<fs::path> copies;
  for (const auto& file : fs::directory_iterator(appConfigDir())) {
    if (file.path().filename().string().starts_with("history.unreadable-")) copies.push_back(file.path());
  }
  // The app sets the file aside before it goes on, and exactly one copy is expected for the one
  // start that met the damage.
  ASSERT_EQ(copies.size(), 1u) << notice;
  EXPECT_THAT(notice, HasSubstr(copies[0].string()));
  std::stringstream kept;
  kept << std::ifstream(copies[0]).rdbuf();
  // Compared byte for byte, the half line included, so nothing of the damaged file is lost.
  EXPECT_EQ(kept.str(), damaged.str());
}

namespace {

// Long enough to need more than the old 150-token limit's worth of lines, and
// giving the customers in id order.
constexpr const char* kLongAnswer = R"SQL(WITH signups AS (
  -- every customer with the month of signing up
  SELECT
    id,
    name,
    signed_up,
    date_trunc('month', signed_up) AS month
  FROM customers
),
ranked AS (
  -- numbered in the order they were given their ids
  SELECT
    id,
    name,
    month,
    row_number() OVER (ORDER BY id) AS position
  FROM signups
)
SELECT
  name
FROM ranked
WHERE position >= 1
  AND month IS NOT NULL
ORDER BY
  position;)SQL";

// The key with which the stream server's compatible interface is used here; the last step of that
// test shows that another one is answered with status 401.
constexpr const char* kServerKey = "compat-key";

// Records, at every frame, when the SQL box's text changed length.
constexpr const char* kWatchSqlBox = R"JS(
window.e2eShown = [];
const box = document.getElementById('sql');
let last = -1;
const tick = () => {
  const length = [...box.querySelectorAll('.cm-line')].reduce((sum, line, i) => sum + line.textContent.length + (i > 0 ? 1 : 0), 0);
  if (length !== last) {
    last = length;
    window.e2eShown.push([performance.timeOrigin + performance.now(), last]);
  }
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);)JS";

}  // namespace

// ---------------------------------------------------------------- copy, sort and export

// A value with a comma, quotes and a non-ASCII letter, a NULL, and a line break.
constexpr const char* kAwkwardValues =
    "select * from (values (1, 'Ärger, \"quoted\"', null), (2, 'b', E'line\\nbreak')) as t(id, name, note) order by id";

// The desktop's clipboard as another program reads it.
std::string desktopClipboard() {
  // Goes through another program on purpose: text that only the app itself could read back would
  // not count as copied to the desktop.
  const Finished read = run(toolPath("xclip"), currentEnvironment(), {"-selection", "clipboard", "-o"});
  if (read.exitCode != 0) throw StepFailed("xclip could not read the clipboard: " + read.err);
  return read.out;
}

// The save dialog of the app titled `title`, once it shows; empty if none does.
std::string dialogTitled(const std::string& title) {
  // The title is put into a regular expression between anchors, so a title with special characters
  // would need escaping. When no window matches in time the string stays empty, which the callers
  // assert on.
  std::string found;
  waitFor(
      [&] {
        std::istringstream windows(xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"}));
        return static_cast<bool>(windows >> found);
      },
      kPatience);
  return found;
}

TEST_F(CorvaneStory, ACopiedBlockASortAndTheWholeResultExportedToAFileNamedInTheSaveDialog) {
  fs::remove_all(appConfigDir());
  fs::remove_all(appDataDir());
  // The process id in the name keeps two runs on one machine apart, and the folder is emptied
  // first in case an earlier process had the same id.
  const fs::path folder = fs::temp_directory_path() / ("corvane-story-export-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path exported = folder / "values.csv";

  step("Set up, and run a query whose values need quoting, with a NULL.");
  startApp();
  setUpThroughTheChecklist();
  typeIntoBox("sql", kAwkwardValues);
  pressButton("Execute");
  // The grid writes out NULL as a word and shows the line break as a blank, so that each row stays
  // on one line. The copy and the export below treat both differently.
  awaitShows("the values in the grid", shows::kGrid,
             {{"columns", {"id", "name", "note"}}, {"rows", {{"1", "Ärger, \"quoted\"", "NULL"}, {"2", "b", "line break"}}}});

  step("A click on a cell, Ctrl+A and Ctrl+C put the rows on the desktop's clipboard as cells, with the header.");
  // The header counts as row 1 in aria-rowindex, so the first row of data has the index 2.
  click("the first cell", "first('.grid-row[aria-rowindex=\"2\"] .grid-cell', document)", json::array());
  session_->sendKeys(session_->activeElement(), std::string(WebKeys::kControl) + "a");
  session_->sendKeys(session_->activeElement(), std::string(WebKeys::kControl) + "c");
  // Cells are separated by tabs and rows by line breaks. The NULL becomes an empty cell here, and
  // the line break inside the value becomes a blank, because it would otherwise start a new row
  // when pasted.
  const std::string copied = "id\tname\tnote\n1\tÄrger, \"quoted\"\t\n2\tb\tline break\n";
  std::string onClipboard;
  EXPECT_TRUE(waitFor([&] { return (onClipboard = desktopClipboard()) == copied; }, kPatience))
      << "the clipboard holds: " << onClipboard;

  step("Two clicks on a header sort by it, descending the second time.");
  // The first click is found by the exact text. After it the header carries a sort mark behind its
  // name, so the second one has to look for the beginning of the text.
  click("the header \"name\"", "all('[role=\"columnheader\"]', document).find((h) => textOf(h) === 'name') ?? null",
        json::array());
  click("the header \"name\"", "all('[role=\"columnheader\"]', document).find((h) => textOf(h).startsWith('name')) ?? null",
        json::array());
  // Only the shown order changes; the export further down must still come in the query's order.
  awaitShows("the rows sorted by name, descending", shows::kGrid,
             {{"columns", {"id", "name ▼", "note"}}, {"rows", {{"2", "b", "line break"}, {"1", "Ärger, \"quoted\"", "NULL"}}}});

  step("Ctrl+Shift+E, Export as CSV, a path typed in the desktop's save dialog: the file holds the whole result.");
  session_->sendKeys(session_->activeElement(), std::string(WebKeys::kControl) + WebKeys::kShift + "E");
  click("the item \"Export as CSV…\"", "all('[role=\"menuitem\"]', document).find((i) => textOf(i) === a[0]) ?? null",
        json::array({"Export as CSV…"}));
  const std::string dialog = dialogTitled("Export");
  ASSERT_FALSE(dialog.empty()) << "no save dialog appeared";
  // Selects the name that the dialog proposes, so that the path typed next replaces it instead of
  // being added to it.
  xdotool({"windowfocus", "--sync", dialog, "key", "ctrl+a"});
  // The pause of 20 ms between keys gives the dialog time to take in each of them. The text goes
  // to the window focused just before.
  xdotool({"type", "--delay", "20", exported.string()});
  xdotool({"key", "Return"});
  // The note appears once the export is finished, so the file is complete when it is read below.
  awaitShows("the note beside Export", "textOf(first('.result-note', document))", "Exported to " + exported.string());
  std::ifstream in(exported, std::ios::binary);
  // Opened in binary mode and read whole, so the carriage returns are compared as they are.
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // In the order the rows came in, as the query gave them.
  EXPECT_EQ(written, "id,name,note\r\n1,\"Ärger, \"\"quoted\"\"\",\r\n2,b,\"line\nbreak\"\r\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // The folder held nothing before, so any second name in it would be left over from writing the
  // export.
  EXPECT_EQ(names, std::vector<std::string>{"values.csv"}) << "a temporary file was left beside the export";
  fs::remove_all(folder);
}

TEST_F(CorvaneStory, ADatabaseThatNeverAnswersIsGivenUpWithWordsForExecuteAndGenerate) {
  startOverAsAtAFirstStart();
  // Accepts connections but sends nothing, so the app cannot tell a dead server from a slow one
  // except by its own time limit.
  const SilentListener silent;
  const std::string expected =
      "The server at 127.0.0.1:" + std::to_string(silent.port()) + " did not answer within 10 s";

  step("The connection's host accepts connections and then never says a word.");
  // Changes only this test's copy; the form is then filled with the silent address instead of the
  // cluster's.
  cluster_.host = "127.0.0.1";
  cluster_.port = std::to_string(silent.port());
  startApp();
  // Saving the connection does not need an answer from the server, or the set-up could not get
  // past the form.
  setUpThroughTheChecklist();

  step("Execute gives up after the connect timeout and says which server did not answer; no Fix with AI.");
  typeIntoBox("sql", "SELECT 1");
  pressButton("Execute");
  // The limit of 10 s named in the message lies well within the patience of 30 s, so this wait
  // does not fail before the app gives up.
  awaitShows("the error panel after the timeout", shows::kErrorHeading, "Error executing query:");
  EXPECT_EQ(read(shows::kErrorMessage), expected);
  // There is nothing wrong with the SQL, so offering to have it corrected by the model would make
  // no sense.
  EXPECT_EQ(read(shows::kButtonShown, {"Fix with AI"}), false);
  awaitShows("the Execute button after the timeout", shows::kButtonShown, true, {"Execute"});

  step("Generate SQL reads the schema first: it gives up the same way and says why.");
  typeIntoBox("question", kQuestion);
  pressButton("Generate SQL");
  awaitShows("the error panel after the schema read timed out", shows::kErrorHeading, "Error generating query:");
  // The message is only contained here, since the generation may put words of its own around it,
  // whereas Execute shows exactly this sentence.
  EXPECT_THAT(read(shows::kErrorMessage).get<std::string>(), HasSubstr(expected));
  awaitShows("the Generate SQL button after the timeout", shows::kButtonShown, true, {"Generate SQL"});
}

TEST_F(CorvaneStory, AnOpenAiCompatibleServerFromItsModelsToStopAndAWrongKey) {
  startOverAsAtAFirstStart();
  // A server of this test's own with a longer answer. The one started by the fixture runs as well
  // but is not used.
  ChildProcess server(STREAM_SERVER_PATH, {"--answer", kLongAnswer}, minimalEnvironment());
  const auto port = server.readLine(10s);
  ASSERT_TRUE(port) << "the stream server did not start";
  // The base URL ends in a slash on purpose, as users may type it; the requests must still reach
  // the right paths.
  const std::string baseUrl = "http://127.0.0.1:" + *port + "/compat/v1/";
  const json customerRows = customerGridRows();

  step("The provider is an OpenAI-compatible server at its documented base URL, with a key.");
  startApp();
  configureTheCompatibleServerFromTheChecklist(baseUrl, kServerKey);
  // An empty label leaves the nickname out, so this test also covers a connection that has no
  // name.
  addTheClusterFromTheChecklist("");

  step("The title bar lists the models the server reports.");
  click("the Model select", finds::kSelectTrigger, {"Model"});
  // The provider's own entry comes first and then the models in alphabetical order. Each model
  // name selects a different behaviour of the stream server for the steps below.
  awaitShows("the model options", shows::kOptions,
             json::array({{{"text", "OpenAI-compatible server"}, {"disabled", false}},
                          {{"text", "cut-coder"}, {"disabled", false}},
                          {{"text", "failing-coder"}, {"disabled", false}},
                          {{"text", "silent-coder"}, {"disabled", false}},
                          {{"text", "slow-coder"}, {"disabled", false}},
                          {{"text", "strict-reasoner"}, {"disabled", false}},
                          {{"text", "timed-coder"}, {"disabled", false}}}));
  pressEscape();
  awaitShows("the model options after Escape", shows::kOptionCount, 0);

  step("A model that refuses max_tokens and temperature, streaming comments and empty choices, gives the whole SQL.");
  pick("Model", "strict-reasoner");
  typeIntoBox("question", kQuestion);
  pressButton("Generate SQL");
  // Compares the complete answer. If the answer were cut short by a token limit, its last lines
  // would be missing, and the run below would fail too.
  awaitShows("the SQL box after generating", shows::kBoxValue, kLongAnswer, {"sql"});
  awaitShows("the Generate SQL button after the stream", shows::kButtonShown, true, {"Generate SQL"});
  EXPECT_EQ(read(shows::kErrorHeading), nullptr);
  pressButton("Execute");
  awaitShows("the results of the whole query", shows::kGrid, {{"columns", {"name"}}, {"rows", customerRows}});

  step("Stop ends a slow generation and keeps what had streamed.");
  // The next question is the same one, still in its box; just the model changes, to one that
  // streams slowly enough to be interrupted.
  pick("Model", "slow-coder");
  pressButton("Generate SQL");
  // The box keeps the last answer until the first new text replaces it.
  awaitShows("some SQL streamed",
             "(() => { const v = boxText(document.getElementById('sql')) ?? ''; return v.length >= 12 && v.length < a[0]; })()",
             true, {std::string(kLongAnswer).size()});
  pressButton("Stop");
  awaitShows("the Generate SQL button after Stop", shows::kButtonShown, true, {"Generate SQL"});
  const std::string kept = read(shows::kBoxValue, {"sql"}).get<std::string>();
  // At least 12 characters were already seen before Stop was pressed, and the box must not lose
  // any of them.
  EXPECT_GE(kept.size(), 12u);
  EXPECT_LT(kept.size(), std::string(kLongAnswer).size());
  // What is kept has to be a beginning of the answer: neither rearranged nor mixed with the text
  // that stood in the box before.
  EXPECT_TRUE(std::string(kLongAnswer).starts_with(kept)) << kept;
  EXPECT_EQ(read(shows::kErrorHeading),
            "The generation was stopped. What the model had written so far stays in the SQL box.");
  // Nothing more arrives: the worker is gone.
  std::this_thread::sleep_for(1s);
  // Compared after one further second, so text that was still on its way would be noticed.
  EXPECT_EQ(read(shows::kBoxValue, {"sql"}), kept);

  step("From the server's send to the SQL box: 50 chunks, 40 ms apart.");
  pick("Model", "timed-coder");
  // The watcher consists of statements, so it is wrapped in a function to fit into read. It has to
  // be installed before the generation starts, or the first chunks would go unrecorded.
  read(std::string("(() => {") + kWatchSqlBox + "\nreturn true; })()");
  pressButton("Generate SQL");
  awaitShows("the SQL box after the timed stream", shows::kBoxValue, kLongAnswer, {"sql"});
  // The watcher sees the last text at its next frame.
  awaitShows("the watcher's last record", "window.e2eShown.at(-1)?.[1] ?? null", std::string(kLongAnswer).size());
  // Pairs of a chunk's index and the time at which the server sent it, taken from the lines that
  // the server prints.
  std::vector<std::pair<std::size_t, double>> sent;
  // Ends when all 50 chunks are known, or when no line arrives for 2 s. Lines of another form are
  // skipped because sscanf then fills fewer than two values.
  while (auto line = server.readLine(2s)) {
    std::size_t index = 0;
    double at = 0;
    if (std::sscanf(line->c_str(), "sent %zu %lf", &index, &at) == 2) sent.emplace_back(index, at);
    if (sent.size() == 50) break;
  }
  const json shown = read("window.e2eShown");
  const std::size_t length = std::string(kLongAnswer).size();
  std::vector<double> delays;
  for (const auto& [index, at] : sent) {
    // The length the box must have reached once this chunk is in it. For an answer of 500
    // characters chunk 0 ends at 10 and chunk 49 at 500. The answer is plain ASCII, so bytes here
    // and characters in the page count alike.
    const std::size_t end = (index + 1) * length / 50;
    for (const auto& record : shown) {
      // Takes the first record that is long enough. The page may draw several chunks in one frame,
      // and then one record serves for all of them.
      if (record[1].get<std::size_t>() >= end) {
        // Both times are milliseconds since the same epoch: the page adds its time origin to its
        // clock. Their difference is the delay from sending to showing.
        delays.push_back(record[0].get<double>() - at);
        break;
      }
    }
  }
  // Every chunk needs a delay, or the median below would read past the values; the message tells
  // whether the server or the page fell short.
  ASSERT_EQ(delays.size(), 50u) << "sent " << sent.size() << " chunks; the page saw " << shown.dump();
  std::sort(delays.begin(), delays.end());
  // With 50 sorted values the median is the mean of the 25th and the 26th, which have the indexes
  // 24 and 25.
  const double median = (delays[24] + delays[25]) / 2, worst = delays.back();
  std::cerr << "[measure] server send to SQL box shown, 50 chunks: median " << median << " ms, worst " << worst
            << " ms\n";
  // The figures are recorded with the test's results and not compared with a limit, so a slow
  // machine does not fail the test here.
  RecordProperty("chunk_to_sql_box_median_ms", std::to_string(median));
  RecordProperty("chunk_to_sql_box_worst_ms", std::to_string(worst));

  step("A wrong key shows the server's own message with the status.");
  pressButton("Settings");
  awaitShows("the sheet opened by Settings", shows::kSheetTitle, "Settings");
  pressRowButton("OpenAI-compatible server", "Edit");
  awaitShows("the server's form", shows::kSheetTitle, "OpenAI-compatible server settings");
  // Also waits for the form to be filled with the stored key, so that the text typed next is not
  // overwritten by it.
  awaitShows("the key box", shows::kFieldValue, kServerKey, {"API Key (optional)"});
  typeIntoField("API Key (optional)", "not-the-key");
  pressButton("Save");
  awaitShows("the overview after saving", shows::kSheetTitle, "Settings");
  pressEscape();
  awaitShows("the sheet after Escape", shows::kSheetTitle, nullptr);
  pressButton("Generate SQL");
  awaitShows("the error panel's heading", shows::kErrorHeading, "Error generating query:");
  // The status number and the server's own words appear together, and nothing else may be in the
  // message.
  EXPECT_EQ(read(shows::kErrorMessage), "The server refused the request (401): Invalid API Key");
  server.kill(SIGTERM);
}

namespace {

// A database with tables in two schemas; the question is about the one outside `public`.
constexpr const char* kBillingDatabase = "e2e_billing";
constexpr const char* kCreateBilling = R"SQL(
CREATE TABLE customers (id int PRIMARY KEY, name text NOT NULL);
CREATE SCHEMA billing;
CREATE TABLE billing.invoices (id int PRIMARY KEY, customer_id int REFERENCES customers (id), total numeric(10, 2),
                               paid boolean NOT NULL);
COMMENT ON TABLE billing.invoices IS 'What customers were asked to pay';
INSERT INTO customers VALUES (1, 'Ada Lovelace'), (2, 'Grace Hopper');
INSERT INTO billing.invoices VALUES (10, 1, 120.00, true), (11, 1, 80.50, false), (12, 2, 42.00, true);
)SQL";
// Of the three invoices, 10 and 12 are paid, so the answer's count is 2, which the grid shows at
// the end.
constexpr const char* kBillingQuestion = "How many invoices have been paid?";
constexpr const char* kBillingAnswer = "SELECT count(*) AS paid FROM billing.invoices WHERE paid;";

void psqlOrThrow(const Cluster& cluster, const std::string& database, const std::string& sql) {
  // The -d option takes precedence over the database named in the environment, so one set of
  // coordinates serves for all databases of the cluster.
  const Finished psql = run(toolPath("psql"), cluster.psqlEnvironment(),
                            {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", database, "-c", sql});
  if (psql.exitCode != 0) throw std::runtime_error("psql failed on " + database + ": " + psql.err);
}

// A database of a story's own, made afresh from `sql`.
void recreateDatabase(const Cluster& cluster, const std::string& database, const std::string& sql) {
  // Each statement gets a psql call of its own, because PostgreSQL refuses to drop or create a
  // database inside a transaction, and several statements in one -c argument would share one. Both
  // run from the cluster's main database, since a database cannot be dropped by a session
  // connected to it.
  psqlOrThrow(cluster, cluster.database, "DROP DATABASE IF EXISTS " + database);
  psqlOrThrow(cluster, cluster.database, "CREATE DATABASE " + database);
  psqlOrThrow(cluster, database, sql);
}

// What the chat requests the stream server recorded asked the model, each
// request's messages one after the other.
std::vector<std::string> recordedPrompts(const fs::path& folder) {
  std::vector<std::string> prompts;
  // No folder means that nothing was recorded, which gives an empty list and not an exception.
  if (!fs::exists(folder)) return prompts;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Files ending in .partial are still being written and are passed over. The directory's order
    // is not defined, so the prompts come in no particular order; promptsWith sorts where that
    // matters.
    if (!entry.path().filename().string().starts_with("request-") || entry.path().extension() == ".partial") continue;
    const json body = json::parse(readFile(entry.path()), nullptr, false);
    // Skips what has no messages, so the list holds chat requests only.
    if (!body.is_object() || !body.contains("messages")) continue;
    std::string prompt;
    for (const json& message : body["messages"]) prompt += message.value("content", "") + "\n";
    prompts.push_back(prompt);
  }
  return prompts;
}

}  // namespace

TEST_F(CorvaneStory, AQuestionAboutAnotherSchemaSendsItsQualifiedTable) {
  startOverAsAtAFirstStart();
  // Made before the app starts, because the form is filled with this database's name.
  recreateDatabase(cluster_, kBillingDatabase, kCreateBilling);
  const fs::path requests = fs::temp_directory_path() / ("corvane-e2e-requests-" + std::to_string(::getpid()));
  fs::remove_all(requests);
  fs::create_directories(requests);
  // Given a folder, the server stores each request's body there, which lets the test read what the
  // model was asked.
  ChildProcess server(STREAM_SERVER_PATH, {"--answer", kBillingAnswer, "--record", requests.string()},
                      minimalEnvironment());
  const auto port = server.readLine(10s);
  ASSERT_TRUE(port) << "the stream server did not start";
  const std::string serverUrl = "http://127.0.0.1:" + *port;

  step("LM Studio at the recording stream server, and the database with a billing schema.");
  startApp();
  setUpThroughTheChecklist(serverUrl, kBillingDatabase);

  step("The question about invoices: the prompt names billing.invoices, qualified, and customers as the path finds it.");
  typeIntoBox("question", kBillingQuestion);
  pressButton("Generate SQL");
  awaitShows("the SQL box after generating", shows::kBoxValue, kBillingAnswer, {"sql"});
  awaitShows("the Generate SQL button after the stream", shows::kButtonShown, true, {"Generate SQL"});
  EXPECT_EQ(read(shows::kErrorHeading), nullptr);
  // The server keeps a body before it answers: the answer shown means the file is there.
  const std::vector<std::string> prompts = recordedPrompts(requests);
  // A single request also shows that the SQL was accepted as it came, with no second round to the
  // model.
  ASSERT_EQ(prompts.size(), 1u) << "the stream server recorded no single chat request in " << requests;
  const std::string& prompt = prompts[0];
  EXPECT_THAT(prompt, HasSubstr(kBillingQuestion));
  // The table carries its schema, its comment and its foreign key, which is what the model needs
  // to write a join or a qualified name.
  EXPECT_THAT(prompt, HasSubstr("- billing.invoices /* What customers were asked to pay */: id integer PK, "
                                "customer_id integer -> customers.id, "));
  // The table in public appears under its plain name, the way an unqualified query finds it.
  EXPECT_THAT(prompt, HasSubstr("- customers: id integer PK, name text NOT NULL"));
  // Written plainly, the name would lead the model to a query that the server cannot resolve,
  // since billing is not on the search path.
  EXPECT_THAT(prompt, Not(HasSubstr("- invoices"))) << "the non-public table unqualified";

  step("The qualified SQL runs.");
  pressButton("Execute");
  // The grid holds texts, so the count is compared as "2" and not as a number.
  awaitShows("the count of paid invoices", shows::kGrid, {{"columns", {"paid"}}, {"rows", {{"2"}}}});
  quitApp();
  server.kill(SIGTERM);
  fs::remove_all(requests);
}

namespace {

constexpr const char* kShopDatabase = "e2e_shop";
// Six months of orders, two or three a month.
constexpr const char* kCreateShop = R"SQL(
CREATE TABLE orders (id int PRIMARY KEY, ordered_at timestamptz NOT NULL, total numeric(10, 2) NOT NULL);
INSERT INTO orders VALUES
  (1, '2024-01-05 10:00+00', 120.00), (2, '2024-01-20 16:30+00', 80.50),
  (3, '2024-02-11 09:15+00', 42.00),  (4, '2024-02-28 18:00+00', 310.25), (5, '2024-02-29 08:00+00', 19.99),
  (6, '2024-03-03 12:00+00', 75.00),  (7, '2024-04-14 14:45+00', 230.00), (8, '2024-04-30 23:00+00', 12.50),
  (9, '2024-05-09 07:30+00', 99.90),  (10, '2024-06-21 20:10+00', 405.00), (11, '2024-06-22 11:11+00', 1.10);
)SQL";
// Converting to UTC first makes the months independent of the server's time zone: the order of 30
// April at 23:00 would fall into May in a zone further east. April is thus 230.00 + 12.50 =
// 242.50.
constexpr const char* kMonthlyRevenue =
    "SELECT date_trunc('month', ordered_at AT TIME ZONE 'UTC')::date AS month, sum(total) AS revenue "
    "FROM orders GROUP BY 1 ORDER BY 1";

// The width and height a PNG's header gives, or nothing when the bytes are no PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(const std::string& bytes) {
  // A PNG begins with a signature of 8 bytes; then come the first chunk's length and, at offset
  // 12, its type IHDR. Width and height follow at 16 and 20, so 24 bytes are the least that can be
  // read.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  const auto at = [&](std::size_t offset) {
    std::uint32_t value = 0;
    // The bytes come with the most significant first: 0, 0, 3, 32 give 3 * 256 + 32 = 800. The
    // cast keeps bytes above 127 from being taken as negative numbers.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
  };
  return std::make_pair(at(16), at(20));
}

// A shop whose table names are singular, beside a table large enough that a
// three-way cross join of it is a run nobody waits for.
constexpr const char* kRepairsDatabase = "e2e_repairs";
// The big table has 200,000 rows, so its triple cross join has 200,000 cubed, or 8 quadrillion.
// ANALYZE gives the planner the statistics from which it can estimate that.
constexpr const char* kCreateRepairs = R"SQL(
CREATE TABLE customer (id int PRIMARY KEY, name text NOT NULL, email text NOT NULL, signed_up timestamptz NOT NULL);
CREATE TABLE orders (id int PRIMARY KEY, customer_id int NOT NULL REFERENCES customer (id),
                     total numeric(10, 2) NOT NULL, placed_at timestamptz NOT NULL);
INSERT INTO customer VALUES (1, 'Ada Lovelace', 'ada@example.com', '2024-01-15'),
                            (2, 'Grace Hopper', 'grace@example.com', '2024-02-15');
INSERT INTO orders VALUES (10, 1, 120.00, '2024-03-01'), (11, 2, 80.50, '2024-04-01');
CREATE TABLE big (id int);
INSERT INTO big SELECT generate_series(1, 200000);
ANALYZE;
)SQL";

// A mistake a model makes: its first answer, the database's words that the
// repair request must carry, and the answer it gives once it has them.
struct ModelMistake {
  // kind is for the log and the failure messages only; the other four fields make up a line of the
  // script, with the marker as the part of the question by which the server picks that line.
  const char* kind;
  const char* marker;
  const char* wrong;
  const char* error;
  const char* right;
};

// The errors are what a real PostgreSQL says about each wrong query on the tables of
// kCreateRepairs, so a change to those tables may change the texts too. The corrected queries have
// to pass the check, because the test waits for that state.
const ModelMistake kMistakes[] = {
    {"a column that is not there", "[m1]", "SELECT name, emial FROM customer", "column \"emial\" does not exist",
     "SELECT name, email FROM customer"},
    {"the table name in the plural", "[m2]", "SELECT count(*) FROM customers", "relation \"customers\" does not exist",
     "SELECT count(*) FROM customer"},
    {"an aggregate without GROUP BY", "[m3]", "SELECT customer_id, count(*) FROM orders",
     "must appear in the GROUP BY clause", "SELECT customer_id, count(*) FROM orders GROUP BY customer_id"},
    {"an ambiguous column", "[m4]", "SELECT id, name, total FROM customer c JOIN orders o ON o.customer_id = c.id",
     "column reference \"id\" is ambiguous",
     "SELECT c.id, c.name, o.total FROM customer c JOIN orders o ON o.customer_id = c.id"},
    {"a timestamp compared with a number", "[m5]", "SELECT id, total FROM orders WHERE placed_at > 2024",
     "operator does not exist: timestamp with time zone > integer",
     "SELECT id, total FROM orders WHERE placed_at > '2024-01-01'"},
    // Wrapped as models like to: the box takes the SQL out of the fence.
    {"MySQL's DATE_FORMAT, in a fence with a sentence", "[m6]",
     "Here is the query:\\n```sql\\nSELECT DATE_FORMAT(placed_at, '%Y-%m') AS month, total FROM orders\\n```",
     "function date_format(timestamp with time zone, unknown) does not exist",
     "SELECT to_char(placed_at, 'YYYY-MM') AS month, total FROM orders"},
    {"MySQL's LIMIT 0, 10, which the parser refuses", "[m7]", "SELECT name FROM customer LIMIT 0, 10",
     "LIMIT #,# syntax is not supported", "SELECT name FROM customer LIMIT 10 OFFSET 0"},
    {"backticks", "[m8]", "SELECT `name` FROM customer", "syntax error at or near \"FROM\"",
     "SELECT \"name\" FROM customer"},
    {"a string in double quotes", "[m9]", "SELECT email FROM customer WHERE name = \"Ada Lovelace\"",
     "column \"Ada Lovelace\" does not exist", "SELECT email FROM customer WHERE name = 'Ada Lovelace'"},
    {"MySQL's INTERVAL 30 DAY", "[m10]", "SELECT name FROM customer WHERE signed_up >= NOW() - INTERVAL 30 DAY",
     "syntax error at or near \"30\"", "SELECT name FROM customer WHERE signed_up >= now() - interval '30 days'"},
};

// A question with this marker is answered correctly at the first attempt, so it must cause exactly
// one request.
constexpr const char* kRightAwayMarker = "[right away]";
constexpr const char* kRightAway = "SELECT name FROM customer ORDER BY signed_up DESC";
constexpr const char* kNeverMarker = "[never]";
// Each answer names a different column, so the error shown tells which attempt was the last. With
// two repair rounds the third is the last; a fourth is there to show up if the app asked once too
// often.
const std::vector<std::string> kNeverAnswers = {"SELECT nope1 FROM customer", "SELECT nope2 FROM customer",
                                                "SELECT nope3 FROM customer", "SELECT nope4 FROM customer"};
// The answer is valid SQL, so the check accepts it. What is being tested is that it is estimated
// and not run.
constexpr const char* kCrossJoinMarker = "[cross join]";
constexpr const char* kCrossJoin = "SELECT a.id, b.id, c.id FROM big a CROSS JOIN big b CROSS JOIN big c";

// The stream server's script: each mistake, then the other three models.
std::string repairScript() {
  std::string script;
  for (const ModelMistake& mistake : kMistakes) {
    // One line per case with tabs between the fields: marker, error, right answer, wrong answer.
    // No field may therefore contain a tab or a real line break; the fenced example spells its
    // breaks as a backslash and an n.
    script += std::string(mistake.marker) + "\t" + mistake.error + "\t" + mistake.right + "\t" + mistake.wrong + "\n";
  }
  script += std::string(kRightAwayMarker) + "\t\t" + kRightAway + "\n";
  script += std::string(kNeverMarker) + "\t\t";
  // The error and the right answer are left empty, and then all four answers follow on the same
  // line, each behind a tab.
  for (const std::string& answer : kNeverAnswers) script += "\t" + answer;
  script += "\n" + std::string(kCrossJoinMarker) + "\t\t" + kCrossJoin + "\n";
  return script;
}

// The recorded prompts that carry `marker`, in the order they were sent.
std::vector<std::string> promptsWith(const fs::path& folder, const std::string& marker) {
  // The number is kept beside each prompt, because a directory is read in no defined order.
  std::vector<std::pair<int, std::string>> numbered;
  if (fs::exists(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("request-") || entry.path().extension() == ".partial") continue;
      const json body = json::parse(readFile(entry.path()), nullptr, false);
      if (!body.is_object() || !body.contains("messages")) continue;
      std::string prompt;
      for (const json& message : body["messages"]) prompt += message.value("content", "") + "\n";
      // The name's number begins behind the 8 characters of its fixed part, so request-12 gives
      // 12. Sorted as numbers, 10 comes after 9, which it would not as text.
      if (prompt.find(marker) != std::string::npos) numbered.emplace_back(std::stoi(name.substr(8)), prompt);
    }
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> prompts;
  for (auto& [number, prompt] : numbered) prompts.push_back(std::move(prompt));
  return prompts;
}

// The check's line near Execute: its state, and its first line of words.
constexpr const char* kCheckState = "document.querySelector('.check-line')?.dataset.state ?? null";
constexpr const char* kCheckText = "textOf(document.querySelector('.check-line-text'))";
// What the SQL box holds and what the check says of it, once the model and the rounds are done.
constexpr const char* kSettledSql =
    "buttonNamed('Generate SQL') === null ? null : [boxText(document.getElementById('sql')), "
    "document.querySelector('.check-line')?.dataset.state ?? null]";

std::string psqlValue(const Cluster& cluster, const std::string& database, const std::string& sql) {
  const Finished psql = run(toolPath("psql"), cluster.psqlEnvironment(), {"-XAtq", "-d", database, "-c", sql});
  if (psql.exitCode != 0) throw std::runtime_error("psql failed on " + database + ": " + psql.err);
  // Cuts the line breaks at the end. For empty output the search gives npos, and npos + 1 is zero,
  // so the result is an empty text.
  return psql.out.substr(0, psql.out.find_last_not_of('\n') + 1);
}

}  // namespace

TEST_F(CorvaneStory, MonthlyRevenueChartedSavedAsAnImageAndCopied) {
  startOverAsAtAFirstStart();
  recreateDatabase(cluster_, kShopDatabase, kCreateShop);
  const fs::path folder = fs::temp_directory_path() / ("corvane-story-chart-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path saved = folder / "revenue.png";

  step("Set up with the shop's database, and run the monthly revenue query.");
  startApp();
  // The first argument is left empty to keep the fixture's stream server; this test types its SQL
  // and asks no question.
  setUpThroughTheChecklist({}, kShopDatabase);
  typeIntoBox("sql", kMonthlyRevenue);
  pressButton("Execute");
  awaitShows("the months in the grid", shows::kGrid,
             {{"columns", {"month", "revenue"}},
              // Pairs spelled as arrays: two texts in braces would read as a JSON object.
              {"rows", json::array({json::array({"2024-01-01", "200.50"}), json::array({"2024-02-01", "372.24"}),
                                    json::array({"2024-03-01", "75.00"}), json::array({"2024-04-01", "242.50"}),
                                    json::array({"2024-05-01", "99.90"}), json::array({"2024-06-01", "406.10"})})}});

  step("Chart: a line of revenue over the months, drawn, with its text alternative.");
  // Looks only among the buttons that switch the view of a result, where the text is matched
  // exactly.
  click("the button \"Chart\"", "all('.result-views button', document).find((b) => textOf(b) === 'Chart') ?? null",
        json::array());
  // Waits for the mark that the canvas has been drawn and not just for the element, as the picture
  // is exported right after this.
  awaitShows("the drawn chart's text alternative",
             "first('.chart-canvas[data-drawn=\"true\"]', document)?.getAttribute('aria-label') ?? null",
             "Line chart of revenue by month: 6 points.");

  step("Ctrl+Shift+E, Save chart as PNG, a path typed in the save dialog: the file is the chart as a PNG.");
  session_->sendKeys(session_->activeElement(), std::string(WebKeys::kControl) + WebKeys::kShift + "E");
  click("the item \"Save chart as PNG…\"", "all('[role=\"menuitem\"]', document).find((i) => textOf(i) === a[0]) ?? null",
        json::array({"Save chart as PNG…"}));
  const std::string dialog = dialogTitled("Save chart");
  ASSERT_FALSE(dialog.empty()) << "no save dialog appeared";
  xdotool({"windowfocus", "--sync", dialog, "key", "ctrl+a"});
  xdotool({"type", "--delay", "20", saved.string()});
  xdotool({"key", "Return"});
  // The note follows the finished write, so the file can be read without a further wait.
  awaitShows("the note beside Export", "textOf(first('.result-note', document))", "Saved to " + saved.string());
  // Twice the size of the chart on the screen, for sharp prints.
  const json shown = read(
      "(() => { const r = first('.chart-canvas', document).getBoundingClientRect(); "
      "return [Math.round(r.width) * 2, Math.round(r.height) * 2]; })()");
  const auto savedSize = pngSize(readFile(saved));
  ASSERT_TRUE(savedSize) << saved << " is no PNG";
  // The expected size is taken from the page at this moment, rounded and then doubled, so the test
  // does not depend on the size of the window.
  EXPECT_EQ(json::array({savedSize->first, savedSize->second}), shown);

  step("Copy chart: another program on the desktop reads the same picture from the clipboard.");
  session_->sendKeys(session_->activeElement(), std::string(WebKeys::kControl) + WebKeys::kShift + "E");
  click("the item \"Copy chart\"", "all('[role=\"menuitem\"]', document).find((i) => textOf(i) === a[0]) ?? null",
        json::array({"Copy chart"}));
  awaitShows("the note beside Export", "textOf(first('.result-note', document))", "Chart copied");
  // Asks for the clipboard's content as image/png, the type under which another program would
  // fetch it.
  const Finished image = run(toolPath("xclip"), currentEnvironment(), {"-selection", "clipboard", "-t", "image/png", "-o"});
  ASSERT_EQ(image.exitCode, 0) << image.err;
  const auto copiedSize = pngSize(image.out);
  ASSERT_TRUE(copiedSize) << "the clipboard's image/png is no PNG";
  // Compares the sizes with those of the saved file; the header's width and height are all that
  // pngSize reads.
  EXPECT_EQ(*copiedSize, *savedSize);

  step("Ctrl+Shift+G: the grid again, one key away.");
  session_->sendKeys(session_->activeElement(), std::string(WebKeys::kControl) + WebKeys::kShift + "G");
  awaitShows("the chart gone", "first('.chart-canvas', document) === null", true);
  // The first cell shows that the grid came back with its data; the chart's absence alone would
  // also hold for an empty page.
  awaitShows("the grid's first month", "textOf(first('.grid-row[aria-rowindex=\"2\"] .grid-cell', document))",
             "2024-01-01");
  quitApp();
  fs::remove_all(folder);
}

// WebDriver's keys for the editor's habits.
constexpr const char* kEnterKey = "\uE007";
// These private-use characters are the codes that the WebDriver standard assigns to keys; sent as
// text they press the key instead of typing it.
constexpr const char* kTabKey = "\uE004";
constexpr const char* kArrowUpKey = "\uE013";
constexpr const char* kEndKey = "\uE010";

TEST_F(CorvaneStory, AGeneratedQueryEditedWithCompletionOneStatementOfThreeRunAndATableInsertedFromTheBrowser) {
  startOverAsAtAFirstStart();
  step("Set up with LM Studio at the stream server and the cluster; a question streams its query into the editor.");
  startApp();
  setUpThroughTheChecklist();
  typeIntoBox("question", kQuestion);
  pressButton("Generate SQL");
  awaitShows("the SQL editor after generating", shows::kBoxValue, kAnswer, {"sql"});
  awaitShows("the Generate SQL button after the stream", shows::kButtonShown, true, {"Generate SQL"});

  step("Edited with completion: the columns of the table the statement names are offered, and Tab takes one.");
  // The same element is used for all the keys that follow, so they go to the editor even while its
  // list of suggestions is open.
  const std::string editor = awaitElement("the SQL editor", finds::kBox, {"sql"});
  session_->sendKeys(editor, std::string(WebKeys::kControl) + kEndKey);
  // The Backspace removes the answer's final semicolon, so the new column becomes part of the same
  // statement; otherwise there would be no table from which to suggest columns.
  session_->sendKeys(editor, std::string(WebKeys::kBackspace) + ", signed");
  // The list must hold this one entry and no keywords or columns of other tables that start alike.
  awaitShows("the completion's options", "all('.cm-tooltip-autocomplete li .cm-completionLabel', document).map(textOf)",
             json::array({"signed_up"}));
  session_->sendKeys(editor, kTabKey);
  awaitShows("the SQL editor after the completion", shows::kBoxValue,
             "SELECT name FROM customers ORDER BY id, signed_up", {"sql"});

  step("Three statements; Ctrl+Return with the cursor in the second runs that one alone and says so.");
  // Puts the semicolon back and adds two more statements, each on a line of its own, so that
  // statement and line numbers are the same here.
  session_->sendKeys(editor, std::string(";") + kEnterKey + "SELECT 2 AS two;" + kEnterKey + "SELECT 3 AS three;");
  awaitShows("the three statements", shows::kBoxValue,
             "SELECT name FROM customers ORDER BY id, signed_up;\nSELECT 2 AS two;\nSELECT 3 AS three;", {"sql"});
  // After typing, the cursor stands on the third line, and one step up puts it in the second
  // statement.
  session_->sendKeys(editor, kArrowUpKey);
  awaitShows("the statement marked as the one that will run", "textOf(first('.cm-run-statement', document))",
             "SELECT 2 AS two;");
  session_->sendKeys(editor, std::string(WebKeys::kControl) + kEnterKey);
  // Only the column of the second statement appears, so neither the first nor the third was run in
  // its place.
  awaitShows("the second statement's result", shows::kGrid, {{"columns", {"two"}}, {"rows", json::array({json::array({"2"})})}});
  awaitShows("the line saying what ran", "textOf(first('.sql-note', document))", "Ran statement 2 of 3 (line 2)");

  step("Ctrl+B: the schema browser; the table found by its filter and clicked goes in at the cursor.");
  // The cursor still stands in the second statement and has to go to the end, since the browser
  // inserts the table where the cursor is.
  session_->sendKeys(editor, std::string(WebKeys::kControl) + kEndKey);
  session_->sendKeys(editor, std::string(kEnterKey) + "SELECT * FROM ");
  session_->sendKeys(editor, std::string(WebKeys::kControl) + "b");
  const std::string filter = awaitElement("the schema browser's filter",
                                          "first('input[aria-label=\"Filter tables and columns\"]', document)", json::array());
  session_->sendKeys(filter, "custom");
  // The schema's row stays visible above the matching table, which is why two names are left.
  awaitShows("the names the filter leaves", "all('.schema-row__name', document).map(textOf)",
             json::array({"public", "customers"}));
  click("the table customers in the browser",
        "all('.schema-row--table .schema-row__name', document).find((b) => textOf(b) === 'customers') ?? null", json::array());
  awaitShows("the SQL editor with the table inserted", shows::kBoxValue,
             "SELECT name FROM customers ORDER BY id, signed_up;\nSELECT 2 AS two;\nSELECT 3 AS three;\n"
             "SELECT * FROM customers",
             {"sql"});
  // Goes to the focused element and not to the editor by name, which also shows that the focus
  // returned to the editor after the click in the browser.
  session_->sendKeys(session_->activeElement(), std::string(WebKeys::kControl) + kEnterKey);
  awaitShows("the line saying what ran", "textOf(first('.sql-note', document))", "Ran statement 4 of 4 (line 4)");
  // Only the headings are checked here, as SELECT * promises no order of rows.
  awaitShows("the customers' first column", "all('.results-grid [role=\"columnheader\"]', document).map(textOf)",
             json::array({"id", "name", "signed_up"}));
  quitApp();
}

// A database of a private network, known to the machine's PostgreSQL client
// by a service and a password file entry, that only the bastion can reach:
// the name db.internal resolves on the bastion and nowhere else.
constexpr const char* kPrivateHost = "db.internal";
// Contains a comma and a blank, so the test notices if the password is split or trimmed on its way
// to the login.
constexpr const char* kBastionPassword = "bastion, open sesame";

void createWarehouse(const Cluster& cluster) {
  // Two separate calls, because neither statement may run inside a transaction block.
  for (const char* sql : {"DROP DATABASE IF EXISTS warehouse", "CREATE DATABASE warehouse"}) {
    const Finished psql = run(toolPath("psql"), cluster.psqlEnvironment(), {"-X", "-q", "-c", sql});
    if (psql.exitCode != 0) throw std::runtime_error("psql could not make the warehouse: " + psql.err);
  }
  // A copy with another database name, so that psql connects to the new database while the
  // caller's coordinates stay as they are.
  Cluster warehouse = cluster;
  warehouse.database = "warehouse";
  // The rows go in with id 2 first, so the order seen at the end has to come from the query's
  // ORDER BY.
  const Finished psql = run(toolPath("psql"), warehouse.psqlEnvironment(),
                            {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-c",
                             "CREATE TABLE bins (id int PRIMARY KEY, label text NOT NULL);"
                             "INSERT INTO bins VALUES (2, 'B-2 bolts'), (1, 'A-1 nuts');"});
  if (psql.exitCode != 0) throw std::runtime_error("psql could not fill the warehouse: " + psql.err);
}

// What the user's PostgreSQL client already knows: a service naming the
// private host, and its password in ~/.pgpass (which libpq reads only at 0600).
void writeClientFilesForTheWarehouse(const Cluster& cluster) {
  // The home folder is taken from the environment and not passed in, because the app looks for
  // these two files there. Both are overwritten, so the session should have a home of its own.
  const fs::path home = requiredEnv("HOME");
  std::ofstream(home / ".pg_service.conf") << "[warehouse]\nhost=" << kPrivateHost << "\nport=" << cluster.port
                                           << "\ndbname=warehouse\nuser=" << cluster.user << "\n";
  const fs::path passwords = home / ".pgpass";
  std::ofstream(passwords) << kPrivateHost << ':' << cluster.port << ":warehouse:" << cluster.user << ':'
                           << cluster.password << "\n";
  // Set after the file has been written and closed: the temporary stream ends with its statement.
  fs::permissions(passwords, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CorvaneStory, AServiceOfThisMachineImportedAndReachedThroughABastionTestedThenQueried) {
  startOverAsAtAFirstStart();
  createWarehouse(cluster_);
  writeClientFilesForTheWarehouse(cluster_);
  char pattern[] = "/tmp/corvane-bastion-XXXXXX";
  // mkdtemp replaces the six letters X in the array itself, so the pattern must be a writable
  // array and not a constant.
  const fs::path bastionFolder = mkdtemp(pattern);
  // The private name is known to this SSH server alone and leads to the loopback address, where
  // the cluster listens; the machine itself cannot resolve it.
  ThrowAwaySshd bastion(bastionFolder, {},
                        SshdOptions{.password = kBastionPassword, .privateHosts = {{kPrivateHost, "127.0.0.1"}}});
  // The user has been to this bastion before: its key is in their known hosts.
  const fs::path sshFolder = fs::path(requiredEnv("HOME")) / ".ssh";
  // The host key is written before the app runs, so the connection is made to a known host and no
  // question about an unknown one comes up.
  fs::create_directories(sshFolder);
  std::ofstream(sshFolder / "known_hosts") << bastion.knownHostsLine();

  step("Set up with the cluster; Settings' Import offers the warehouse service with its password file entry.");
  startApp();
  setUpThroughTheChecklist();
  pressButton("Settings");
  awaitShows("the sheet opened by Settings", shows::kSheetTitle, "Settings");
  pressButton("Import from this machine");
  awaitShows("the warehouse's offer",
             "all('.import-connections__subtitle').map(textOf).find((t) => t.endsWith('/warehouse · from the service file, with its password')) ?? null",
             cluster_.user + "@" + kPrivateHost + ":" + cluster_.port + "/warehouse · from the service file, with its password");
  // Pressed by its accessible name, since each offer has a button with the same text.
  click("the warehouse's Import button", "first('button[aria-label=\"Import warehouse\"]')", json::array());
  awaitShows("the imported connection's row", shows::kRowSubtitle, std::string("warehouse@") + kPrivateHost,
             {"warehouse"});

  step("Tested as imported, the private host is unknown here; through the bastion with its password it answers.");
  // Tested first exactly as it was imported. This failure shows that the later success is owed to
  // the bastion and not to a name that happens to resolve here.
  pressRowButton("warehouse", "Edit");
  awaitShows("the connection editor", shows::kSheetTitle, "Connection details");
  awaitShows("the imported host", shows::kFieldValue, kPrivateHost, {"Host"});
  constexpr const char* kTestResult = "textOf(first('[aria-label=\"Connection test\"]'))";
  constexpr const char* kTestFailed = "first('.connection-editor__test--failed') !== null";
  pressButton("Test connection");
  awaitShows("the test's failure without the bastion", kTestFailed, true);
  // The message has to name the host, so that the user can see which name was not found.
  EXPECT_THAT(read(kTestResult).get<std::string>(), HasSubstr(kPrivateHost));
  // The switch is found through its label like a text box; only after it is on do the fields for
  // the SSH server appear.
  click("the switch \"Connect through SSH\"", finds::kField, {"Connect through SSH"});
  typeIntoField("SSH server", "127.0.0.1");
  typeIntoField("SSH port", std::to_string(bastion.port()));
  typeIntoField("SSH user", currentUserName());
  pick("SSH login", "Password");
  // The form is now longer than the window. settled would never accept a box that is scrolled out
  // of sight, because its centre lies on something else.
  scrollToShow(finds::kField, {"SSH password"});
  typeIntoField("SSH password", kBastionPassword);
  // A tunnel goes only to a saved connection's bastion and database, so the
  // form is saved and opened again before its test.
  scrollToShow(finds::kButton, {"Save"});
  pressButton("Save");
  awaitShows("the sheet after saving", shows::kSheetTitle, "Settings");
  pressRowButton("warehouse", "Edit");
  awaitShows("the connection editor again", shows::kSheetTitle, "Connection details");
  scrollToShow(finds::kButton, {"Test connection"});
  pressButton("Test connection");
  // The text contains a version that is not known beforehand, so the wait looks for a part of it
  // and not for equality.
  if (!waitFor([&] { return read(kTestResult).dump().find("as " + cluster_.user + " on warehouse") != std::string::npos; },
               kPatience)) {
    FAIL() << "the test through the bastion says: " << read(kTestResult).dump();
  }
  // The result also states that the connection is read-only, the default that the import left
  // unchanged.
  EXPECT_THAT(read(kTestResult).get<std::string>(), AllOf(HasSubstr("PostgreSQL "), HasSubstr("read-only")));
  pressButton("← Back");
  awaitShows("the sheet after Back", shows::kSheetTitle, "Settings");
  pressEscape();
  awaitShows("the sheet after Escape", shows::kSheetTitle, nullptr);

  step("The warehouse picked in the title bar: Execute runs through the tunnel the app opened.");
  // The other connection from the set-up is the one selected so far; without this step the query
  // would run there and find no table bins.
  pick("Database", "warehouse");
  typeIntoBox("sql", "SELECT label FROM bins ORDER BY id;");
  pressButton("Execute");
  // The private host can be reached only from the bastion, so the rows themselves show that the
  // tunnel carried the query.
  awaitShows("the bins through the bastion", shows::kGrid,
             {{"columns", {"label"}}, {"rows", json::array({json::array({"A-1 nuts"}), json::array({"B-2 bolts"})})}});
  quitApp();
  fs::remove_all(bastionFolder);
}

TEST_F(CorvaneStory, TheModelsMistakesAreRepairedWithTheDatabasesWordsAndNothingRunsUnasked) {
  startOverAsAtAFirstStart();
  recreateDatabase(cluster_, kRepairsDatabase, kCreateRepairs);
  const fs::path work = fs::temp_directory_path() / ("corvane-e2e-repairs-" + std::to_string(::getpid()));
  // A subfolder for the recordings, so that the script beside it is not read as a request.
  const fs::path requests = work / "requests";
  fs::remove_all(work);
  fs::create_directories(requests);
  {
    // The temporary stream closes at the end of the statement, so the script is complete before
    // the server starts and reads it.
    std::ofstream(work / "script.tsv") << repairScript();
  }
  ChildProcess server(STREAM_SERVER_PATH,
                      {"--script", (work / "script.tsv").string(), "--record", requests.string()},
                      minimalEnvironment());
  const auto port = server.readLine(10s);
  ASSERT_TRUE(port) << "the stream server did not start: " << server.finish().err;

  step("LM Studio at the scripted stream server, and the shop database; repairs at their default of 2 rounds.");
  startApp();
  setUpThroughTheChecklist("http://127.0.0.1:" + *port, kRepairsDatabase);
  // Each question stands alone, not as a follow-up of the one before: the
  // scripted model knows a question by its words, and a thread would carry
  // the earlier ones too.
  const auto newThread = [&] {
    // Sent to whatever has the focus; the count of zero makes sure that the old exchanges are gone
    // before the next question is typed.
    session_->sendKeys(session_->activeElement(), std::string(WebKeys::kControl) + "n");
    awaitShows("the thread after Ctrl+N", "all('.thread-exchange', document).length", 0);
  };

  for (const ModelMistake& mistake : kMistakes) {
    SCOPED_TRACE(mistake.kind);
    step(std::string("The model's mistake: ") + mistake.kind + ".");
    newThread();
    typeIntoBox("question", std::string("Show me the shop's data ") + mistake.marker);
    pressButton("Generate SQL");
    // Waits for the final state as a pair. The wrong answer may pass through the box before, and
    // the pair cannot match until the corrected SQL stands there, its check has passed and the
    // Generate SQL button is back.
    awaitShows(std::string("the repaired SQL, checked: ") + mistake.kind, kSettledSql,
               json::array({mistake.right, "checked"}));
    const std::vector<std::string> prompts = promptsWith(requests, mistake.marker);
    // Counts the requests for this marker only, so the earlier questions' files in the same folder
    // do not matter.
    ASSERT_EQ(prompts.size(), 2u) << "the first answer and one repair";
    // The first prompt cannot know the error yet. If it were there, the second check would prove
    // nothing about the repair.
    EXPECT_THAT(prompts[0], Not(HasSubstr(mistake.error)));
    EXPECT_THAT(prompts[1], HasSubstr(mistake.error)) << "the database's words reached the model";
    // A mistake that was repaired leaves no trace for the user: the error of the first attempt
    // must not stay on the page.
    EXPECT_EQ(read(shows::kErrorHeading), nullptr);
  }

  step("An answer right at once is asked for once.");
  newThread();
  typeIntoBox("question", std::string("Who signed up last? ") + kRightAwayMarker);
  pressButton("Generate SQL");
  awaitShows("the answer, checked", kSettledSql, json::array({kRightAway, "checked"}));
  EXPECT_EQ(promptsWith(requests, kRightAwayMarker).size(), 1u);

  step("A model that never gets it right stops after the set rounds; the database's error shows with Fix with AI.");
  newThread();
  typeIntoBox("question", std::string("Something the schema cannot answer ") + kNeverMarker);
  pressButton("Generate SQL");
  // Index 2 is the third answer: the first one and two repair rounds. The state is refused, and
  // the SQL stays in the box for the user.
  awaitShows("the last answer, refused", kSettledSql, json::array({kNeverAnswers[2], "refused"}));
  EXPECT_EQ(promptsWith(requests, kNeverMarker).size(), 3u) << "the answer and two rounds";
  // The heading speaks of checking and not of executing, since nothing was run.
  awaitShows("the error panel's heading", shows::kErrorHeading, "Error checking query:");
  EXPECT_THAT(read(shows::kErrorMessage).get<std::string>(), HasSubstr("column \"nope3\" does not exist"));
  EXPECT_EQ(read(shows::kButtonShown, {"Fix with AI"}), true);

  step("A three-way cross join of the large table is checked and its estimate shown; no backend runs it.");
  // PostgreSQL counts each started sequential scan of a table. Planning a query does not add to
  // the count, so an unchanged number shows that the join was not executed.
  const std::string scansBefore =
      psqlValue(cluster_, kRepairsDatabase, "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'big'");
  typeIntoBox("question", std::string("Every triple of ids ") + kCrossJoinMarker);
  pressButton("Generate SQL");
  awaitShows("the cross join, checked", kSettledSql, json::array({kCrossJoin, "checked"}));
  // The estimate is 200,000 * 200,000 * 200,000 = 8 * 10^15 rows, which the app puts into words.
  EXPECT_EQ(read(kCheckText), "Checked: about 8 quadrillion rows — a long run");
  // Leaves out psql's own session, whose query text contains the same words, and statements that
  // begin with EXPLAIN, since those only plan.
  EXPECT_EQ(psqlValue(cluster_, kRepairsDatabase,
                      "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query LIKE "
                      "'%CROSS JOIN big c%' AND query NOT LIKE 'EXPLAIN%'"),
            "0");
  EXPECT_EQ(psqlValue(cluster_, kRepairsDatabase, "SELECT seq_scan FROM pg_stat_user_tables WHERE relname = 'big'"),
            scansBefore);
  EXPECT_EQ(read(kCheckState), "checked");

  quitApp();
  server.kill(SIGTERM);
  fs::remove_all(work);
}

// ---------------------------------------------------------------- follow-ups and examples

namespace {

// Makes sense only after another question, as it names neither a table nor a person; the prompt
// has to supply what it refers to.
constexpr const char* kFollowUp = "Only the first two, and when they signed up";
// Shares the words of kQuestion that say what it is about.
constexpr const char* kSimilarQuestion = "What are the names of the customers who signed up first?";
// Has no topic in common with the earlier questions, so the history offers nothing that would help
// as an example.
constexpr const char* kDissimilarQuestion = "How many invoices were paid last month?";
// The generated answer as the user edits it: the box is never emptied, so it stays the question's SQL.
constexpr const char* kEditedAnswer = "SELECT name FROM customers ORDER BY id LIMIT 2";

namespace thread {
// Pairs of question and SQL in the thread's order, so one comparison checks the content, the order
// and the number of exchanges.
constexpr const char* kExchanges = R"JS(all('.thread-exchange', document).map((e) =>
  [textOf(e.querySelector('.thread-exchange-question')), textOf(e.querySelector('.thread-exchange-sql'))]))JS";
constexpr const char* kExamplesLine = "textOf(first('.conversation-line-summary', document))";
// The note that appears when the thread was too long to be sent whole; null otherwise.
constexpr const char* kCutNote = "textOf(first('.conversation-line-note', document))";
constexpr const char* kExamplesShown = R"JS(all('.conversation-line-list li', document).map((e) =>
  [textOf(e.querySelector('.conversation-line-question')), textOf(e.querySelector('.conversation-line-sql'))]))JS";
constexpr const char* kExamplesButton = "first('.conversation-line-summary', document)";
}  // namespace thread

// What the stream server recorded as its `number`th chat request asked the model.
std::string recordedPrompt(const fs::path& folder, int number) {
  // The files are numbered from 1 in the order of the requests, counted over the whole life of the
  // recording server, so a test has to keep track of how many questions it has asked.
  const fs::path file = folder / ("request-" + std::to_string(number));
  if (!fs::exists(file)) throw StepFailed("the stream server recorded no request " + std::to_string(number));
  const json body = json::parse(readFile(file));
  std::string prompt;
  for (const json& message : body["messages"]) prompt += message.value("content", "") + "\n";
  return prompt;
}

// A pair as the prompt writes it.
std::string promptPair(const std::string& question, const std::string& sql) {
  // The line break and the eight blanks are part of the prompt's layout; a change in the app's
  // wording or indentation has to be followed here.
  return "Question: " + question + "\n        SQL: " + sql;
}

class CorvaneConversation : public CorvaneStory {
 protected:
  void SetUp() override {
    // The base fixture comes first, since it provides the cluster and the driver. A test then
    // passes recorderUrl_ to the set-up so that its questions go to the recording server.
    CorvaneStory::SetUp();
    requests_ = fs::temp_directory_path() / ("corvane-e2e-thread-" + std::to_string(::getpid()));
    fs::remove_all(requests_);
    fs::create_directories(requests_);
    // A second stream server beside the fixture's own, with the same answer but with a folder in
    // which to record what it is asked.
    recorder_ = std::make_unique<ChildProcess>(
        STREAM_SERVER_PATH, std::vector<std::string>{"--answer", kAnswer, "--record", requests_.string()},
        minimalEnvironment());
    const auto port = recorder_->readLine(10s);
    ASSERT_TRUE(port) << "the recording stream server did not start";
    recorderUrl_ = "http://127.0.0.1:" + *port;
  }

  void TearDown() override {
    // The app is closed before its model server ends, and the recordings are deleted only after
    // that.
    CorvaneStory::TearDown();
    if (recorder_) recorder_->kill(SIGTERM);
    fs::remove_all(requests_);
  }

  // Asks `question` and waits until its exchange ends the thread shown.
  void ask(const std::string& question, const json& threadAfter) {
    // Each call causes one more recorded request, which is what the numbers given to
    // recordedPrompt count. threadAfter is the whole thread as it should look, the new exchange
    // included.
    typeIntoBox("question", question);
    pressButton("Generate SQL");
    awaitShows("the thread after asking \"" + question + "\"", thread::kExchanges, threadAfter);
    awaitShows("the Generate SQL button after the stream", shows::kButtonShown, true, {"Generate SQL"});
  }

  fs::path requests_;
  std::string recorderUrl_;
  std::unique_ptr<ChildProcess> recorder_;
};

}  // namespace

TEST_F(CorvaneConversation, AFollowUpCarriesTheEditedSqlNewThreadDropsItAndASimilarQuestionGetsAnExample) {
  startOverAsAtAFirstStart();
  step("LM Studio at the recording stream server, and the cluster.");
  startApp();
  setUpThroughTheChecklist(recorderUrl_);
  // The empty thread is checked first, so the exchanges seen later must come from this test's
  // questions.
  awaitShows("no thread before the first question", thread::kExchanges, json::array());

  step("The first question; its SQL edited in the box (never emptied) and executed.");
  ask(kQuestion, json::array({{kQuestion, kAnswer}}));
  // Request 1 has no history to refer to, so the sentence that introduces earlier questions must
  // be missing.
  EXPECT_THAT(recordedPrompt(requests_, 1), Not(HasSubstr("follows earlier ones")));
  const std::string box = awaitElement("the SQL box", finds::kBox, {"sql"});
  session_->sendKeys(box, std::string(WebKeys::kControl) + kEndKey);
  // The Backspace takes away the final semicolon, and what is added turns the answer into
  // kEditedAnswer. The box is never empty in between, so the SQL still belongs to the question.
  session_->sendKeys(box, std::string(WebKeys::kBackspace) + " LIMIT 2");
  awaitShows("the SQL box after the edit", shows::kBoxValue, kEditedAnswer, {"sql"});
  pressButton("Execute");
  awaitShows("the two rows of the edited SQL", shows::kGrid,
             {{"columns", {"name"}}, {"rows", {{"Ada Lovelace"}, {"Grace Hopper"}}}});
  // Executing writes the edited text back into the exchange: the thread now shows what was really
  // run instead of what the model had written.
  awaitShows("the thread with the SQL as edited", thread::kExchanges, json::array({{kQuestion, kEditedAnswer}}));

  step("A follow-up: the prompt carries the earlier question and the SQL as edited.");
  ask(kFollowUp, json::array({{kQuestion, kEditedAnswer}, {kFollowUp, kAnswer}}));
  // Request 2 must carry the edited SQL, since the words "the first two" in the follow-up refer to
  // the result the user saw.
  const std::string followUp = recordedPrompt(requests_, 2);
  EXPECT_THAT(followUp, HasSubstr("follows earlier ones in the same conversation"));
  EXPECT_THAT(followUp, HasSubstr(promptPair(kQuestion, kEditedAnswer)));
  EXPECT_THAT(followUp, HasSubstr(std::string("Can you write a query to answer: ") + kFollowUp + "?"));
  EXPECT_THAT(followUp, HasSubstr("- customers: id (integer), name (text), signed_up (date)"));
  // Its own SQL is the thread's: not an example as well.
  EXPECT_THAT(followUp, Not(HasSubstr("Examples from this user")));

  step("New thread drops them; a similar question carries the earlier successful pair as an example.");
  // Empties the thread but not the history, which is why the earlier pair can return as an example
  // in the next question.
  pressButton("New thread");
  awaitShows("the thread after New thread", thread::kExchanges, json::array());
  ask(kSimilarQuestion, json::array({{kSimilarQuestion, kAnswer}}));
  const std::string similar = recordedPrompt(requests_, 3);
  EXPECT_THAT(similar, Not(HasSubstr("follows earlier ones")));
  EXPECT_THAT(similar, Not(HasSubstr(kFollowUp)));
  EXPECT_THAT(similar, HasSubstr("Examples from this user's own history"));
  // The example carries the SQL as edited and executed, not the model's first version.
  EXPECT_THAT(similar, HasSubstr(promptPair(kQuestion, kEditedAnswer)));
  awaitShows("the examples' line", thread::kExamplesLine, "1 example from your history");
  click("the examples' line", thread::kExamplesButton, json::array());
  awaitShows("the examples sent", thread::kExamplesShown, json::array({{kQuestion, kEditedAnswer}}));

  step("Ctrl+N, then a dissimilar question: no example, no thread.");
  session_->sendKeys(session_->activeElement(), std::string(WebKeys::kControl) + "n");
  awaitShows("the thread after Ctrl+N", thread::kExchanges, json::array());
  ask(kDissimilarQuestion, json::array({{kDissimilarQuestion, kAnswer}}));
  const std::string dissimilar = recordedPrompt(requests_, 4);
  EXPECT_THAT(dissimilar, Not(HasSubstr("Examples from this user")));
  // The earlier question must not appear in any form, neither as part of the thread nor as an
  // example.
  EXPECT_THAT(dissimilar, Not(HasSubstr(kQuestion)));
  EXPECT_THAT(dissimilar, Not(HasSubstr("follows earlier ones")));
  awaitShows("no examples' line", thread::kExamplesLine, nullptr);

  step("\"Don't use as an example\" in History: the similar question gets no example any more.");
  pressButton("History");
  awaitShows("the history panel", history::kOpen, true);
  // The history holds one executed query at this point, so the first such button belongs to it.
  click("the mark of the executed query", "first('.history-entry__not-example')", json::array());
  awaitShows("the mark", "textOf(first('.history-entry__example-mark'))", "Not used as an example");
  pressEscape();
  awaitShows("the history panel after Escape", history::kOpen, false);
  // No new thread was begun, so the dissimilar question comes first and this one follows it. It is
  // the same question that was given an example in request 3.
  ask(kSimilarQuestion, json::array({{kDissimilarQuestion, kAnswer}, {kSimilarQuestion, kAnswer}}));
  // The thread may be part of this prompt, but the marked pair was the only candidate for an
  // example, so the section has to be missing.
  EXPECT_THAT(recordedPrompt(requests_, 5), Not(HasSubstr("Examples from this user")));

  step("After a restart the thread is there as it was left.");
  quitApp();
  startApp();
  // The thread comes back in the same order, without the exchanges that had been dropped before.
  awaitShows("the thread after the restart", thread::kExchanges,
             json::array({{kDissimilarQuestion, kAnswer}, {kSimilarQuestion, kAnswer}}));
  quitApp();
}

TEST_F(CorvaneConversation, ALongThreadAfterARestartInA4096TokenWindowKeepsTheTablesAndDropsTheOldestExchanges) {
  startOverAsAtAFirstStart();
  step("Set up with LM Studio, whose window is 4,096 tokens unless its model list says otherwise.");
  startApp();
  setUpThroughTheChecklist(recorderUrl_);
  // The app has to be closed before its files are read and the thread is planted, or it could
  // write its own thread over it.
  quitApp();
  const json config = json::parse(readFile(appConfigDir() / "config.json"));
  // Makes sure that the small window is really in force; with a larger one the whole thread might
  // fit and nothing would be cut.
  ASSERT_EQ(config.value("lmStudioContextTokens", 0), 4096);
  // The planted thread must name the connection's id, because a thread belongs to the connection
  // on which it was asked.
  const std::string connectionId = config["databases"][0]["id"].get<std::string>();

  step("A thread of twelve long exchanges, as an earlier run left it.");
  json exchanges = json::array();
  json shown = json::array();
  for (int n = 1; n <= 12; ++n) {
    const std::string question = "Earlier question " + std::to_string(n) + " about the customers";
    // Each query carries 1,200 equal letters, b for the first and m for the twelfth, so all
    // differ. Together they make 14,400 characters, or 4,800 tokens at three characters each,
    // which is more than the whole window.
    const std::string sql = "SELECT name FROM customers WHERE name <> '" + std::string(1200, static_cast<char>('a' + n)) + "' ORDER BY id";
    exchanges.push_back({{"question", question}, {"sql", sql}});
    shown.push_back({question, sql});
  }
  {
    std::ofstream out(appConfigDir() / "thread.json");
    // Written as the app itself stores it: the connection's id and the exchanges, oldest first.
    out << json({{"connectionId", connectionId}, {"exchanges", exchanges}}).dump();
  }

  step("After the restart the thread is there; a follow-up keeps the tables and only the newest exchanges.");
  startApp();
  awaitShows("the thread after the restart", thread::kExchanges, shown);
  constexpr const char* kLast = "And only the first one?";
  typeIntoBox("question", kLast);
  pressButton("Generate SQL");
  // Thirteen are the twelve planted ones and the new one: those left out of the prompt still stay
  // in the thread on the page.
  awaitShows("the thread after the follow-up", "all('.thread-exchange', document).length", 13);
  // This is request 1, since the recording server had not been asked anything during the set-up.
  const std::string prompt = recordedPrompt(requests_, 1);
  EXPECT_THAT(prompt, HasSubstr("- customers: id (integer), name (text), signed_up (date)"));
  EXPECT_THAT(prompt, HasSubstr(std::string("Can you write a query to answer: ") + kLast + "?"));
  // The exchanges sent are the newest, in order, without a gap.
  std::vector<int> sent;
  for (int n = 1; n <= 12; ++n) {
    // The word after the number belongs to the search: without it, question 1 would also be found
    // in questions 10, 11 and 12.
    if (prompt.find("Question: Earlier question " + std::to_string(n) + " about") != std::string::npos) sent.push_back(n);
  }
  ASSERT_FALSE(sent.empty()) << "no exchange of the thread was sent";
  // Sending all twelve would mean that the limit was not applied.
  EXPECT_LT(sent.size(), 12u) << "the whole thread cannot fit 4,096 tokens";
  EXPECT_EQ(sent.back(), 12);
  // With the newest at the end, the count gives the first: three exchanges sent must begin at 12 -
  // 3 + 1 = 10. A gap in the middle would make the first number smaller than that.
  EXPECT_EQ(sent.front(), 12 - static_cast<int>(sent.size()) + 1);
  // Reckons three characters to a token. Of the 4,096 tokens a quarter, 1,024, is kept for the
  // answer, which leaves 3,072 tokens or some 9,200 characters for the prompt.
  EXPECT_LE(prompt.size() / 3, 4096u - 1024u) << "the prompt leaves the answer its quarter of the window";
  awaitShows("the note of the exchanges left out", thread::kCutNote,
             "Only the newest " + std::to_string(sent.size()) + " of the thread's 12 questions fit the model's window");
  quitApp();
}

namespace {

constexpr const char* kSampleQuestion = "Which are the first three artists?";
// Ordered by the id and limited to three, so the expected rows are fixed by the sample data.
constexpr const char* kSampleAnswer = "SELECT name FROM artist ORDER BY artist_id LIMIT 3";

}  // namespace

// A first start on a machine with a model server on Ollama's port and no
// database at hand: the sample database and the server found are each one
// click, then the question is typed, and Generate SQL and Execute give rows.
// Four presses in all, and no typing but the question.
TEST_F(CorvaneStory, FromAFirstStartToRowsOfTheSampleDatabaseInFourClicks) {
  startOverAsAtAFirstStart();
  const fs::path data = requiredEnv("XDG_DATA_HOME");
  const fs::path runtime = requiredEnv("XDG_RUNTIME_DIR");
  // A server started by root changes to another user, who can reach its files only if each folder
  // on the way may be entered.
  if (::geteuid() == 0) {
    // As root the sample's server runs as the postgres user, who must reach the session's folders.
    for (const fs::path& folder : {data.parent_path(), data, runtime}) {
      // Adds the right to pass through a folder and nothing more: its contents still cannot be
      // listed or changed by others.
      fs::permissions(folder, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    }
  }
  // A fixed port, unlike in the other tests, because the app looks for a running model server at
  // just this one. If something else already listens there, the server cannot start and the test
  // stops below.
  ChildProcess server(STREAM_SERVER_PATH, {"--port", "11434", "--answer", kSampleAnswer}, minimalEnvironment());
  const auto port = server.readLine(10s);
  ASSERT_TRUE(port) << "the stream server could not listen on Ollama's port";

  step("A first start: the checklist offers the sample database and the server found on Ollama's port.");
  startApp();
  awaitShows("the screen at a first start", shows::kScreen, "checklist");

  step("Press 1: Try a sample database.");
  pressButton("Try a sample database");
  step("Press 2: Use Ollama at localhost:11434.");
  // The label states the address and the number of models found, so the button can only be there
  // after the app has asked the server.
  pressButton("Use Ollama at localhost:11434 — 1 model");
  // The workspace needs both a provider and a database, so this wait also covers the time the
  // sample's server takes to start.
  awaitShows("the screen once both are set up", shows::kScreen, "workspace");
  // The sample was chosen by the app itself; the test has picked neither a database nor a model.
  awaitShows("the database picked", shows::kSelectText, "Sample", {"Database"});

  step("The question typed; press 3: Generate SQL.");
  typeIntoBox("question", kSampleQuestion);
  pressButton("Generate SQL");
  awaitShows("the SQL box after generating", shows::kBoxValue, kSampleAnswer, {"sql"});
  awaitShows("the Generate SQL button after the stream", shows::kButtonShown, true, {"Generate SQL"});

  step("Press 4: Execute; the sample's rows.");
  pressButton("Execute");
  // Real rows from the sample's server: the model server only supplied the SQL, so the names can
  // come from nowhere but the database.
  awaitShows("the first artists", shows::kGrid,
             {{"columns", {"name"}}, {"rows", json::array({json::array({"AC/DC"}), json::array({"Accept"}),
                                                          json::array({"Aerosmith"})})}});
  // The app is closed before its model server, as in the fixtures.
  quitApp();
  server.kill(SIGTERM);
}
