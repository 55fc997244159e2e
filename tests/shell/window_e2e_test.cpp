// The real desktop app's window under real X input: presses, pointer moves and
// keys come from xdotool (WebDriver's synthetic clicks never reach GTK), the
// clipboard is read and set with xclip, and the app is driven and watched
// through WebDriver where the page has to be seen. Run through with_desktop.sh.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_session.h"
#include "process.h"
#include "webdriver.h"
#include "window_capture.h"

// Last: Xlib's macros (None, Bool, Status, ...) must not reach the headers above.
#include <X11/Xlib.h>

using namespace testing_support;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::IsEmpty;

namespace fs = std::filesystem;


namespace {

constexpr const char* kIdentifier = "dev.corvane.app";
constexpr const char* kWindowTitle = "Corvane";
constexpr auto kPatience = 10s;  // bound on every wait for the app or the X server to catch up

// ---------------------------------------------------------------- desktop tools

// Runs a tool to its end, or kills it after kPatience.
Finished runTool(const std::string& tool, const std::vector<std::string>& args) {
  ChildProcess child(toolPath(tool), args, currentEnvironment());
  if (!waitFor([&child] { return !child.running(); })) {
    child.kill(SIGKILL);
    ADD_FAILURE() << tool << " did not finish in time";
  }
  return child.finish();
}

// xdotool's output; a failure is reported unless `mayFail` (search finds nothing with status 1).
std::string xdotool(const std::vector<std::string>& args, bool mayFail = false) {
  const Finished finished = runTool("xdotool", args);
  if (finished.exitCode != 0 && !mayFail) {
    std::string command;
    for (const auto& arg : args) command += " " + arg;
    ADD_FAILURE() << "xdotool" << command << " failed (" << finished.exitCode << "): " << finished.err;
  }
  return finished.out;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Point& point) {
  return out << "(" << point.x << ", " << point.y << ")";
}

struct Geometry {
  Point position;
  int width = 0;
  int height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& geometry) {
  return out << geometry.width << "x" << geometry.height << " at " << geometry.position;
}

Geometry windowGeometry(const std::string& window) {
  std::map<std::string, int> values;
  for (const auto& line : words(xdotool({"getwindowgeometry", "--shell", window}))) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos && line.substr(0, equals) != "WINDOW") {
      values[line.substr(0, equals)] = std::stoi(line.substr(equals + 1));
    }
  }
  return {{values["X"], values["Y"]}, values["WIDTH"], values["HEIGHT"]};
}

std::vector<std::string> visibleWindowsOf(int pid) {
  return words(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}, true));
}

void pressAt(Point point, int button) {
  xdotool({"mousemove", std::to_string(point.x), std::to_string(point.y), "mousedown", std::to_string(button)});
}

void moveAndRelease(Point point, int button) {
  xdotool({"mousemove", std::to_string(point.x), std::to_string(point.y), "mouseup", std::to_string(button)});
}

void clickAt(Point point, int button = 1) {
  xdotool({"mousemove", std::to_string(point.x), std::to_string(point.y), "click", std::to_string(button)});
}

std::optional<std::string> clipboardText() {
  const Finished finished = runTool("xclip", {"-o", "-selection", "clipboard"});
  if (finished.exitCode != 0) return std::nullopt;
  return finished.out;
}

void setClipboardText(const std::string& text) {
  // xclip stays in the background as the selection's owner, so it runs through the shell.
  const std::string command = "printf '%s' '" + text + "' | xclip -selection clipboard -t UTF8_STRING -i";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

bool windowNamed(const std::string& window, const std::string& name) {
  return xdotool({"getwindowname", window}, true) == name + "\n";
}

// The visible window of exactly this name, once one appears; empty if none does.
std::string findWindowNamed(const std::string& name) {
  std::string found;
  waitFor([&] {
    for (const auto& window : words(xdotool({"search", "--onlyvisible", "--name", name}, true))) {
      if (windowNamed(window, name)) {
        found = window;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The window a dialog says it belongs to (WM_TRANSIENT_FOR), or empty.
std::string transientFor(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return "";
  ::Window owner = 0;
  const bool has = XGetTransientForHint(display, std::stoul(window), &owner) != 0;
  XCloseDisplay(display);
  return has ? std::to_string(owner) : "";
}

// Whether the window asks the window manager for no frame: _MOTIF_WM_HINTS with its
// decorations field in use and empty. No such property means a frame.
bool asksForNoFrame(const std::string& window) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    ADD_FAILURE() << "cannot open the display";
    return false;
  }
  constexpr unsigned long kDecorationsInUse = 1UL << 1;
  constexpr long kHintCount = 5;  // flags, functions, decorations, input mode, status
  const Atom hints = XInternAtom(display, "_MOTIF_WM_HINTS", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  bool noFrame = false;
  if (XGetWindowProperty(display, std::stoul(window), hints, 0, kHintCount, False, hints, &type, &format, &count,
                         &remaining, &data) == Success &&
      data != nullptr && format == 32 && count >= 3) {
    const auto* fields = reinterpret_cast<const unsigned long*>(data);  // format 32 comes as longs
    noFrame = (fields[0] & kDecorationsInUse) != 0 && fields[2] == 0;
  }
  if (data != nullptr) XFree(data);
  XCloseDisplay(display);
  return noFrame;
}

// Runs its action when it goes out of scope, whether the case passed or not.
class Undo {
 public:
  explicit Undo(std::function<void()> action) : action_(std::move(action)) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() { action_(); }

 private:
  std::function<void()> action_;
};

// ---------------------------------------------------------------- the app under WebDriver

// The app's main window: the visible one of its title that has the manifest's minimum size.
std::string findMainWindow() {
  std::string found;
  waitFor([&found] {
    for (const auto& window : words(xdotool({"search", "--onlyvisible", "--name", kWindowTitle}, true))) {
      if (xdotool({"getwindowname", window}, true) != std::string(kWindowTitle) + "\n") continue;
      const Geometry geometry = windowGeometry(window);
      if (geometry.width >= 800 && geometry.height >= 600) {
        found = window;
        return true;
      }
    }
    return false;
  });
  if (found.empty()) throw std::runtime_error("no visible window titled Corvane appeared");
  return found;
}

// Watches the page (its presses, and the window calls its drag-region listener makes)
// and adds a marked box to press on.
constexpr const char* kWatchScript = R"JS(
const record = (globalThis.e2eWatch = { presses: [], calls: [] });
document.addEventListener('mousedown', (event) =>
  record.presses.push({
    button: event.button,
    detail: event.detail,
    target: event.target.id || event.target.className,
  }));
const win = globalThis.corvaneShell.window;
for (const name of ['startDragging', 'toggleMaximize']) {
  const original = win[name];
  win[name] = () => {
    const call = { name, outcome: 'pending' };
    record.calls.push(call);
    const result = original();
    result.then(() => { call.outcome = 'done'; }, (error) => { call.outcome = String(error?.message ?? error); });
    return result;
  };
}
// A marked box with an unmarked child over its right half.
const region = document.createElement('div');
region.id = 'e2e-region';
region.setAttribute('data-corvane-drag-region', '');
Object.assign(region.style, { position: 'fixed', left: '200px', top: '300px', width: '400px', height: '120px',
                              background: '#ccd' });
const child = document.createElement('span');
child.id = 'e2e-child';
Object.assign(child.style, { position: 'absolute', right: '0', top: '0', width: '200px', height: '120px',
                             display: 'block', background: '#dcc' });
region.append(child);
document.body.append(region);
)JS";

// Page points used below, in CSS pixels of the page.
constexpr Point kTitleStripPoint{640, 6};   // the strip itself, above its cells
constexpr Point kEmptyCellPoint{900, 25};   // its right cell, empty before setup is complete
constexpr Point kRegionPoint{300, 360};
constexpr Point kChildPoint{500, 360};
constexpr Point kNeutralPoint{640, 800};  // below everything the page shows
constexpr Point kTextBoxPoint{300, 200};

// How far the pointer travels while the button is held: left and down, away from
// the context menu a secondary press opens below and to the right of the pointer.
constexpr Point kTravel{-40, 30};

Point operator+(Point a, Point b) {
  return {a.x + b.x, a.y + b.y};
}

// One app for the whole suite: starting it is the slow part.
class CorvaneWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      driver_ = new WebDriver();
      session_ = openApp(*driver_, CORVANE_PATH).release();
      window_ = findMainWindow();
      pid_ = std::stoi(xdotool({"getwindowpid", window_}));
      session_->executeScript(kWatchScript);
      // The page draws once its settings have loaded; every test here presses on what it draws.
      const bool drawn = waitFor([] {
        return session_->executeScript("return document.querySelector('.title-bar') !== null;") == true;
      });
      if (!drawn) startError_ = "the page never drew its title strip";
    } catch (const std::exception& error) {
      startError_ = error.what();
    }
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
    delete driver_;
    driver_ = nullptr;
  }
  void SetUp() override {
    if (session_ == nullptr || window_.empty() || !startError_.empty())
      GTEST_FAIL() << "the app did not start under WebDriver: " << startError_;
    session_->executeScript("e2eWatch.presses.length = 0; e2eWatch.calls.length = 0;");
  }

  static json watched() { return session_->executeScript("return e2eWatch;"); }
  static json fromPage(const std::string& body, const json& args = json::object()) {
    return expectValueIn(*session_, body, args);
  }

  // Where a point of the page is on the screen now.
  static Point onScreen(Point pagePoint) {
    const json origin = fromPage("return await shell.window.innerPosition();");
    return {origin.value("x", 0) + pagePoint.x, origin.value("y", 0) + pagePoint.y};
  }
  // Which element a press at this point of the page lands on (its id or class).
  static std::string elementAt(Point pagePoint) {
    return session_
        ->executeScript(
            "const e = document.elementFromPoint(arguments[0], arguments[1]);"
            "return e ? (e.id || e.className || e.tagName) : '';",
            json::array({pagePoint.x, pagePoint.y}))
        .get<std::string>();
  }
  static bool pageSawPresses(std::size_t count) {
    return waitFor([count] { return watched()["presses"].size() >= count; });
  }
  // Every window call the page made has been answered.
  static bool callsSettled() {
    return waitFor([] {
      for (const auto& call : watched()["calls"]) {
        if (call.value("outcome", "") == "pending") return false;
      }
      return true;
    });
  }
  // Closes whatever popup (the context menu) the app has open over its window.
  static void closePopups() {
    if (visibleWindowsOf(pid_).size() > 1) xdotool({"key", "Escape"});
    EXPECT_TRUE(waitFor([] { return visibleWindowsOf(pid_).size() == 1; })) << "a popup of the app stays open";
  }

  static inline WebDriver* driver_ = nullptr;
  static inline WebDriverSession* session_ = nullptr;
  static inline std::string window_;
  static inline int pid_ = 0;
  static inline std::string startError_;
};

}  // namespace

TEST_F(CorvaneWindow, TitleStripRunsAlongTheTopOfThePage) {
  const json rect = session_->executeScript(R"JS(
    const strip = document.querySelector('.title-bar');
    if (!strip) return null;
    const box = strip.getBoundingClientRect();
    return { marked: strip.hasAttribute('data-corvane-drag-region'), left: box.left, top: box.top,
             width: box.width, height: box.height, pageWidth: document.documentElement.clientWidth };)JS");
  ASSERT_TRUE(rect.is_object()) << "the page has no .title-bar";
  EXPECT_TRUE(rect.value("marked", false));
  EXPECT_EQ(rect.value("left", -1.0), 0.0) << rect.dump();
  EXPECT_EQ(rect.value("top", -1.0), 0.0) << rect.dump();
  EXPECT_EQ(rect.value("height", 0.0), 50.0) << rect.dump();
  EXPECT_EQ(rect.value("width", 0.0), rect.value("pageWidth", -1.0)) << rect.dump();
}

TEST_F(CorvaneWindow, PressAndMoveOnADragRegionMovesTheWindow) {
  struct Case {
    std::string name;
    Point pagePoint;
    std::string target;  // what the press lands on
    int button;
    bool moves;
  } cases[] = {
      {"primary press on the title strip", kTitleStripPoint, "title-bar", 1, true},
      {"primary press on an empty cell of the strip", kEmptyCellPoint, "title-bar__cell title-bar__cell--right", 1,
       true},
      {"primary press on a marked box", kRegionPoint, "e2e-region", 1, true},
      {"primary press on an unmarked child of a marked box", kChildPoint, "e2e-child", 1, false},
      {"secondary press on the title strip", kTitleStripPoint, "title-bar", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_->executeScript("e2eWatch.presses.length = 0; e2eWatch.calls.length = 0;");
    if (const std::string target = elementAt(c.pagePoint); target != c.target) {
      ADD_FAILURE() << "at " << c.pagePoint << " the page has " << target << ", not " << c.target;
      continue;
    }
    const Geometry before = windowGeometry(window_);
    const Point press = onScreen(c.pagePoint);
    pressAt(press, c.button);
    ASSERT_TRUE(pageSawPresses(1)) << "the press never reached the page";
    // The page asks the host to move the window; the move follows the pointer once the host has answered.
    ASSERT_TRUE(callsSettled());
    const json calls = watched()["calls"];
    if (c.moves) {
      EXPECT_EQ(calls, json::array({{{"name", "startDragging"}, {"outcome", "done"}}}));
      xdotool({"mousemove", std::to_string(press.x + kTravel.x), std::to_string(press.y + kTravel.y)});
      const Point expected = before.position + kTravel;
      EXPECT_TRUE(waitFor([&] { return windowGeometry(window_).position == expected; }))
          << "the window is at " << windowGeometry(window_).position << ", expected " << expected;
      moveAndRelease(press + kTravel, c.button);
    } else {
      EXPECT_THAT(calls, IsEmpty());
      moveAndRelease(press + kTravel, c.button);
      closePopups();
      // A round trip through the host after the release: any move would have happened by now.
      fromPage("return await shell.window.outerPosition();");
      EXPECT_EQ(windowGeometry(window_).position, before.position);
    }
    EXPECT_EQ(windowGeometry(window_).width, before.width);
    EXPECT_EQ(windowGeometry(window_).height, before.height);
  }
}

// A click (press and release) without a drag is not a move: the pointer moving
// afterwards, with no button held, leaves the window where it was.
TEST_F(CorvaneWindow, ClickOnTheTitleStripLeavesTheWindowInPlace) {
  ASSERT_EQ(elementAt(kTitleStripPoint), "title-bar");
  const Geometry before = windowGeometry(window_);
  const Point click = onScreen(kTitleStripPoint);
  clickAt(click);
  ASSERT_TRUE(pageSawPresses(1));
  ASSERT_TRUE(callsSettled());
  xdotool({"mousemove", std::to_string(click.x + kTravel.x), std::to_string(click.y + kTravel.y)});
  // The next click reaches the page only after the move above has been dealt with.
  clickAt(onScreen(kNeutralPoint));
  ASSERT_TRUE(pageSawPresses(2)) << watched().dump();
  EXPECT_EQ(windowGeometry(window_), before);
}

TEST_F(CorvaneWindow, DoublePressOnTheTitleStripChangesNothing) {
  ASSERT_EQ(elementAt(kTitleStripPoint), "title-bar");
  ASSERT_EQ(fromPage("return await shell.window.isMaximized();"), false);
  const Geometry before = windowGeometry(window_);
  const Point strip = onScreen(kTitleStripPoint);
  xdotool(
      {"mousemove", std::to_string(strip.x), std::to_string(strip.y), "click", "--repeat", "2", "--delay", "150", "1"});
  // Once a later press reaches the page, both presses above have been dealt with.
  const std::size_t seenBefore = watched()["presses"].size();
  clickAt(onScreen(kNeutralPoint));
  ASSERT_TRUE(pageSawPresses(seenBefore + 1)) << watched().dump();
  ASSERT_TRUE(callsSettled());
  EXPECT_EQ(fromPage("return await shell.window.isMaximized();"), false);
  EXPECT_EQ(windowGeometry(window_), before);
  EXPECT_EQ(visibleWindowsOf(pid_).size(), 1u) << "something opened over the window";
  // Maximizing is refused; whatever the page asked for, the host did nothing.
  for (const auto& call : watched()["calls"]) {
    if (call.value("name", "") == "toggleMaximize") {
      EXPECT_EQ(call.value("outcome", ""), "window.toggleMaximize is not permitted");
    }
  }
}

TEST_F(CorvaneWindow, EditShortcutsActOnTheFocusedTextBox) {
  session_->executeScript(R"JS(
    const box = document.createElement('input');
    box.id = 'e2e-text';
    Object.assign(box.style,
                  { position: 'fixed', left: arguments[0] + 'px', top: arguments[1] + 'px', width: '200px' });
    document.body.append(box);
    box.focus();)JS",
                          json::array({kTextBoxPoint.x, kTextBoxPoint.y}));
  xdotool({"windowfocus", "--sync", window_});
  auto boxValue = [] { return session_->executeScript("return document.getElementById('e2e-text').value;"); };
  auto boxHolds = [&boxValue](const std::string& text) { return waitFor([&] { return boxValue() == text; }); };
  auto clipboardHolds = [](const std::string& text) { return waitFor([&] { return clipboardText() == text; }); };

  xdotool({"type", "--delay", "20", "hello"});
  ASSERT_TRUE(boxHolds("hello")) << "typed text: " << boxValue();

  xdotool({"key", "ctrl+a", "ctrl+c"});
  EXPECT_TRUE(clipboardHolds("hello")) << "clipboard: " << clipboardText().value_or("<empty>");

  setClipboardText("world");
  ASSERT_TRUE(clipboardHolds("world"));
  xdotool({"key", "ctrl+a", "ctrl+v"});
  EXPECT_TRUE(boxHolds("world")) << "after pasting: " << boxValue();

  xdotool({"type", "--delay", "20", "!"});
  ASSERT_TRUE(boxHolds("world!")) << boxValue();
  xdotool({"key", "ctrl+a", "ctrl+x"});
  EXPECT_TRUE(boxHolds("")) << "after cutting: " << boxValue();
  EXPECT_TRUE(clipboardHolds("world!")) << "clipboard: " << clipboardText().value_or("<empty>");

  xdotool({"key", "ctrl+z"});
  EXPECT_TRUE(boxHolds("world!")) << "after undoing: " << boxValue();
  xdotool({"key", "ctrl+shift+z"});
  EXPECT_TRUE(boxHolds("")) << "after redoing: " << boxValue();
}

// ---------------------------------------------------------------- the yes/no question

constexpr const char* kQuestion = "Run the generated statement on the database now?";
constexpr const char* kQuestionTitle = "Confirm run";

// Which half of the dialog's button row: GTK lays out No on the left and Yes on
// the right, side by side across the dialog's width, along its bottom edge.
enum class Button { kNo, kYes };

void clickDialogButton(const std::string& dialog, Button button) {
  const Geometry geometry = windowGeometry(dialog);
  const int x = geometry.width * (button == Button::kYes ? 3 : 1) / 4;
  constexpr int kAboveBottom = 16;  // half the row's height
  clickAt({geometry.position.x + x, geometry.position.y + geometry.height - kAboveBottom});
}

void pressKeysIn(const std::string& window, const std::string& keys) {
  std::vector<std::string> args = {"windowfocus", "--sync", window, "key"};
  for (const auto& key : words(keys)) args.push_back(key);
  xdotool(args);
}

TEST_F(CorvaneWindow, QuestionAnswersWhatTheUserChose) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dialog)> answer;
    bool expected;
  } cases[] = {
      {"Alt+Y, the Yes button's mnemonic", [](const std::string& dialog) { pressKeysIn(dialog, "alt+y"); }, true},
      {"Alt+N, the No button's mnemonic", [](const std::string& dialog) { pressKeysIn(dialog, "alt+n"); }, false},
      {"a click on Yes", [](const std::string& dialog) { clickDialogButton(dialog, Button::kYes); }, true},
      {"a click on No", [](const std::string& dialog) { clickDialogButton(dialog, Button::kNo); }, false},
      {"Escape", [](const std::string& dialog) { pressKeysIn(dialog, "Escape"); }, false},
      {"the window manager's close request", requestClose, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not awaited: the call stays open while the dialog is up.
    session_->executeScript(R"JS(
      const question = (globalThis.e2eQuestion = { settled: false });
      question.answer = corvaneShell.dialog.ask(arguments[0], { title: arguments[1] })
                            .finally(() => { question.settled = true; });)JS",
                            json::array({kQuestion, kQuestionTitle}));
    const std::string dialog = findWindowNamed(kQuestionTitle);
    ASSERT_FALSE(dialog.empty()) << "no dialog titled " << kQuestionTitle << " appeared";
    EXPECT_EQ(xdotool({"getwindowpid", dialog}), std::to_string(pid_) + "\n") << "the dialog is not the app's";
    EXPECT_EQ(transientFor(dialog), window_) << "the dialog does not belong to the app's window";
    EXPECT_EQ(session_->executeScript("return e2eQuestion.settled;"), false) << "answered before the user chose";

    c.answer(dialog);
    if (!waitFor([&dialog] { return !windowNamed(dialog, kQuestionTitle); })) {
      ADD_FAILURE() << "the dialog stays open";
      requestClose(dialog);  // so that the call below ends
    }
    EXPECT_EQ(fromPage("return await e2eQuestion.answer;"), c.expected);
    EXPECT_EQ(visibleWindowsOf(pid_), std::vector<std::string>{window_});
  }
}

// ---------------------------------------------------------------- export to a file the user names

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(CorvaneWindow, ExportWritesTheFileTheUserNamedInTheSaveDialogAndNoOther) {
  const fs::path folder = fs::temp_directory_path() / ("corvane-export-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const Undo removeFolder([&folder] { fs::remove_all(folder); });
  const std::string target = (folder / "orders.csv").string();
  constexpr const char* kTitle = "Export the result";

  struct Case {
    std::string name;
    std::function<void(const std::string& dialog)> answer;
    bool saved;
  } cases[] = {
      {"Escape", [](const std::string& dialog) { pressKeysIn(dialog, "Escape"); }, false},
      {"a path typed in the name field, then Return",
       [&target](const std::string& dialog) {
         pressKeysIn(dialog, "ctrl+a");
         xdotool({"type", "--delay", "20", target});
         pressKeysIn(dialog, "Return");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not awaited: the call stays open while the dialog is up. Two writes, then the file is put in place.
    session_->executeScript(R"JS(
      globalThis.e2eExport = (async () => {
        const file = await corvaneShell.export.begin({ title: arguments[0], suggestedName: 'result.csv' });
        if (file === null) return null;
        await corvaneShell.export.write(file.id, 'id,name\r\n');
        await corvaneShell.export.write(file.id, '1,"Ärger, ""quoted"""\r\n');
        await corvaneShell.export.finish(file.id);
        const again = await corvaneShell.export.write(file.id, 'more').then(() => 'written', (error) => error.message);
        return { path: file.path, again };
      })();)JS",
                            json::array({kTitle}));
    const std::string dialog = findWindowNamed(kTitle);
    ASSERT_FALSE(dialog.empty()) << "no save dialog titled " << kTitle << " appeared";
    EXPECT_EQ(transientFor(dialog), window_) << "the dialog does not belong to the app's window";
    c.answer(dialog);
    if (!waitFor([&dialog, kTitle] { return !windowNamed(dialog, kTitle); })) {
      ADD_FAILURE() << "the dialog stays open";
      requestClose(dialog);
    }
    const json answer = fromPage("return await e2eExport;");
    if (!c.saved) {
      EXPECT_EQ(answer, nullptr);
      EXPECT_THAT(namesIn(folder), ::testing::IsEmpty());
      continue;
    }
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_EQ(answer["path"], target);
    // The session ended with the file: the same answer of the dialog writes nothing more.
    EXPECT_THAT(answer["again"].get<std::string>(), ::testing::HasSubstr("no export"));
    std::ifstream in(target, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, "id,name\r\n1,\"Ärger, \"\"quoted\"\"\"\r\n");
    // The temporary file beside it is gone.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"orders.csv"});
  }
}

// ---------------------------------------------------------------- size and title

TEST_F(CorvaneWindow, ShrinkingStopsAtTheMinimumSize) {
  const Geometry start = windowGeometry(window_);
  const Undo restore([&start] {
    xdotool({"windowsize", window_, std::to_string(start.width), std::to_string(start.height)});
    EXPECT_TRUE(waitFor([&start] { return windowGeometry(window_) == start; }))
        << "the window stays at " << windowGeometry(window_) << ", not " << start;
  });
  struct Case {
    int width;
    int height;
    int expectedWidth;
    int expectedHeight;
  } cases[] = {
      {400, 300, 800, 600},
      {1000, 300, 1000, 600},
      {400, 700, 800, 700},
      {900, 650, 900, 650},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    xdotool({"windowsize", window_, std::to_string(c.width), std::to_string(c.height)});
    // The X server takes the new size at once; the app then sets it back to what its limits allow.
    EXPECT_TRUE(waitFor([&] {
      const Geometry now = windowGeometry(window_);
      return now.width == c.expectedWidth && now.height == c.expectedHeight;
    })) << "the window is " << windowGeometry(window_);
    EXPECT_EQ(fromPage("return await shell.window.innerSize();"),
              json({{"width", c.expectedWidth}, {"height", c.expectedHeight}}));
  }
}

TEST_F(CorvaneWindow, NewTitleReachesTheXWindow) {
  // The other cases find the window by its title.
  const Undo restore([] {
    callIn(*session_, "await shell.window.setTitle(args.title);", {{"title", kWindowTitle}});
    EXPECT_TRUE(waitFor([] { return windowNamed(window_, kWindowTitle); })) << "the title stays changed";
  });
  for (const std::string title : {"Other", "Запросы · 数据库"}) {
    SCOPED_TRACE(title);
    fromPage("await shell.window.setTitle(args.title);", {{"title", title}});
    EXPECT_EQ(fromPage("return await shell.window.title();"), title);
    EXPECT_TRUE(waitFor([&title] { return windowNamed(window_, title); }))
        << "the X window is named " << xdotool({"getwindowname", window_}, true);
  }
}

TEST_F(CorvaneWindow, FrameCanBeTurnedOffAndOn) {
  const Undo restore([] {
    callIn(*session_, "await shell.window.setDecorations(true);");
    EXPECT_TRUE(waitFor([] { return !asksForNoFrame(window_); })) << "the window stays without a frame";
  });
  ASSERT_EQ(fromPage("return await shell.window.isDecorated();"), true);
  ASSERT_FALSE(asksForNoFrame(window_));
  for (const bool decorated : {false, true}) {
    SCOPED_TRACE(decorated ? "on" : "off");
    fromPage("await shell.window.setDecorations(args.decorated);", {{"decorated", decorated}});
    EXPECT_EQ(fromPage("return await shell.window.isDecorated();"), decorated);
    EXPECT_TRUE(waitFor([decorated] { return asksForNoFrame(window_) != decorated; }))
        << "what the window asks the window manager for did not change";
  }
}

// ---------------------------------------------------------------- ending the app

// The app started plainly, as a user would: no WebDriver.
TEST(CorvaneQuit, EndsWithStatusZero) {
  struct Case {
    std::string name;
    std::function<void(const std::string& window)> ask;
  } cases[] = {
      {"Ctrl+Q",
       [](const std::string& window) {
         xdotool({"windowfocus", "--sync", window, "key", "ctrl+q"});
       }},
      {"the window manager's close request", requestClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess app(CORVANE_PATH, {}, currentEnvironment());
    std::string window;
    ASSERT_TRUE(waitFor(
        [&] {
          const auto windows = visibleWindowsOf(app.pid());
          if (!windows.empty()) window = windows.front();
          return !window.empty() || !app.running();
        },
        30s))
        << "no window appeared";
    ASSERT_FALSE(window.empty()) << "the app ended before showing its window: " << app.finish().err;
    c.ask(window);
    const bool ended = waitFor([&app] { return !app.running(); });
    if (!ended) app.kill(SIGKILL);
    const Finished finished = app.finish();
    EXPECT_TRUE(ended) << "the app still ran";
    EXPECT_EQ(finished.exitCode, 0) << "signal " << finished.signal << "; standard error:\n" << finished.err;
  }
}

// The host waits for the page to save before it quits, but not for a page
// that never answers: its script runs on and on, so no event reaches it.
TEST(CorvaneQuit, APageThatNeverAnswersDoesNotKeepTheAppRunning) {
  WebDriver driver;
  const auto session = openApp(driver, CORVANE_PATH);
  const std::string window = findMainWindow();
  const int pid = std::stoi(xdotool({"getwindowpid", window}));
  // The page hangs on a key press, after the script call has had its answer:
  // a page that hung while WebDriver still waited for that answer would leave
  // the test waiting instead of the app. The key reaches the page before the
  // host's quit message does, on the same connection.
  session->executeScript("document.addEventListener('keydown', (event) => { if (event.key === 'F9') for (;;) {} });");
  xdotool({"windowfocus", "--sync", window, "key", "F9"});
  xdotool({"windowfocus", "--sync", window, "key", "ctrl+q"});
  EXPECT_TRUE(waitFor([pid] { return processEnded(pid); })) << "the app still waits for its page";
}

// ---------------------------------------------------------------- stray folders

// Points HOME and the XDG folders somewhere else for as long as it lives.
class ScopedFolders {
 public:
  explicit ScopedFolders(const fs::path& root) {
    static constexpr std::pair<const char*, const char*> kFolders[] = {
        {"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"}};
    for (const auto& [name, folder] : kFolders) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      fs::create_directories(root / folder);
      ::setenv(name, (root / folder).c_str(), 1);
    }
  }
  ScopedFolders(const ScopedFolders&) = delete;
  ScopedFolders& operator=(const ScopedFolders&) = delete;
  ~ScopedFolders() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::vector<std::string> entriesUnder(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    entries.push_back(fs::relative(entry.path(), folder).string());
  }
  return entries;
}

std::vector<std::string> topLevelEntries(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path().filename().string());
  return entries;
}

// The app and WebKit under it write only below the app's own folders in the XDG
// places; the home folder itself stays untouched.
TEST(CorvaneFolders, NothingLandsOutsideTheAppsOwnFolders) {
  const char* tmp = std::getenv("TMPDIR");
  const fs::path root = fs::path(tmp != nullptr ? tmp : ::testing::TempDir()) / "corvane-folders";
  fs::remove_all(root);
  {
    ScopedFolders folders(root);
    WebDriver driver;
    const auto session = openApp(driver, CORVANE_PATH);
    const int pid = std::stoi(xdotool({"getwindowpid", findMainWindow()}));
    // Use what writes: the page's storage, the store, a config file.
    expectValueIn(*session, R"JS(
      localStorage.setItem('e2e', 'x');
      await shell.store.set('e2e.folders', 'x');
      await shell.fs.mkdir(await shell.path.appConfigDir());
      await shell.fs.writeTextFile('e2e.txt', 'x');)JS");
    session->close();
    EXPECT_TRUE(waitFor([pid] { return processEnded(pid); })) << "the app did not end with the session";
  }
  EXPECT_THAT(entriesUnder(root / "home"), IsEmpty());
  // Mesa keeps its compiled shaders in its own cache folder; that one is the graphics driver's.
  const std::map<std::string, std::vector<std::string>> allowed = {
      {"config", {kIdentifier}}, {"data", {kIdentifier}}, {"cache", {kIdentifier, "mesa_shader_cache"}}};
  for (const auto& [folder, names] : allowed) {
    SCOPED_TRACE(folder);
    for (const auto& entry : topLevelEntries(root / folder)) {
      EXPECT_THAT(names, ::testing::Contains(entry)) << "unexpected " << (root / folder / entry);
    }
  }
  // The app did use the folders it was given.
  EXPECT_TRUE(fs::exists(root / "config" / kIdentifier / "e2e.txt"));
  EXPECT_TRUE(fs::exists(root / "data" / kIdentifier / "store.json"));
  fs::remove_all(root);
}
