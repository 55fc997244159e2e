#pragma once

// What the shell's services need from the desktop platform, one small interface
// per concern. The Linux backends (GTK, WebKitGTK, libsecret) live in linux/;
// another platform's backend sits beside them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// Every callback below is called once, on the main thread.
template <typename T>
using Callback = std::function<void(T)>;

struct Failure {
  std::string message;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void readText(Callback<std::optional<std::string>> done) = 0;
  // Puts a text on the clipboard; it stays there after the app quits where the desktop keeps it.
  virtual void writeText(const std::string& text) = 0;
  // Puts a PNG image on the clipboard, offered to other programs in the image types the desktop
  // knows; a failure when the bytes are no image it can read.
  virtual std::optional<Failure> writePng(const std::string& bytes) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands an address to the desktop's default handler; never through a shell.
  virtual std::optional<Failure> open(const std::string& address) = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void askYesNo(const std::string& title, const std::string& message, Callback<bool> done) = 0;
  // The absolute path of one existing file the user picks, or nothing when cancelled.
  virtual void chooseFile(const std::string& title, Callback<std::optional<std::string>> done) = 0;
  // The absolute path the user names in the desktop's save dialog (which asks
  // before replacing a file), or nothing when cancelled.
  virtual void chooseSaveFile(const std::string& title, const std::string& suggestedName,
                              Callback<std::optional<std::string>> done) = 0;
};

// The platform's secure store for secrets, by name.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  using Done = Callback<std::optional<Failure>>;
  virtual void store(const std::string& name, const std::string& secret, Done done) = 0;
  // Gives the secret, nothing when there is none, or the failure.
  virtual void read(const std::string& name,
                    std::function<void(std::optional<std::string>, std::optional<Failure>)> done) = 0;
  virtual void remove(const std::string& name, Done done) = 0;
  // Gives the names of all of this application's entries, in no order, or the failure.
  virtual void list(std::function<void(std::vector<std::string>, std::optional<Failure>)> done) = 0;
};

struct Point {
  double x = 0;
  double y = 0;
};
struct Size {
  double width = 0;
  double height = 0;
};
struct Monitor {
  std::string name;
  Point position;
  Size size;
  double scaleFactor = 1;
};

// What the page may see and do of its window.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual double scaleFactor() = 0;
  virtual Point innerPosition() = 0;
  virtual Point outerPosition() = 0;
  virtual Size innerSize() = 0;
  virtual Size outerSize() = 0;
  virtual bool isFullscreen() = 0;
  virtual bool isMaximized() = 0;
  virtual bool isMinimized() = 0;
  virtual bool isFocused() = 0;
  virtual bool isDecorated() = 0;
  virtual bool isResizable() = 0;
  virtual bool isVisible() = 0;
  virtual std::string title() = 0;
  virtual std::optional<Monitor> currentMonitor() = 0;
  virtual std::vector<Monitor> availableMonitors() = 0;
  virtual std::string theme() = 0;  // "light" or "dark"
  virtual void setTitle(const std::string& title) = 0;
  virtual void setDecorations(bool decorations) = 0;
  // Starts a move with the pointer of the last primary press in the page.
  virtual std::optional<Failure> startDragging() = 0;
};

// A program started with pipes to its standard input, output and error.
// Dropping the handle neither ends the program nor waits for it.
class Process {
 public:
  virtual ~Process() = default;
  // Appends `bytes` to the program's standard input.
  virtual void writeInput(std::string bytes, Callback<std::optional<Failure>> done) = 0;
  // Asks the program to end (SIGTERM), and kills it when it still runs after
  // `grace`. Once it is stopping or has exited, asking again does nothing.
  virtual void stop(std::chrono::milliseconds grace) = 0;
};

enum class OutputStream { standardOutput, standardError };

struct ProcessExit {
  std::optional<int> code;    // when it exited by itself
  std::optional<int> signal;  // when a signal ended it
};

struct ProcessSpec {
  std::vector<std::string> argv;         // argv[0] is the executable's path; no search on PATH
  std::vector<std::string> environment;  // its whole environment, "NAME=value" entries
  std::optional<std::string> input;      // written whole to its standard input, which is then closed
};

// Called on the main thread. `output` gets each read as it comes, never
// empty; `outputEnded` follows once per stream, `exited` once. A handler may
// drop the Process handle.
struct ProcessHandlers {
  std::function<void(OutputStream, std::string_view bytes)> output;
  std::function<void(OutputStream)> outputEnded;
  std::function<void(ProcessExit)> exited;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // This program's own environment, "NAME=value" entries.
  virtual std::vector<std::string> ownEnvironment() = 0;
  // Starts a program on the main thread; its handlers are first called once
  // the main loop runs again.
  virtual std::variant<std::unique_ptr<Process>, Failure> start(const ProcessSpec& spec, ProcessHandlers handlers) = 0;
  // Ends every program started here that still runs, before returning, for
  // when the main loop may not run again: SIGTERM, then SIGKILL to those still
  // running after `grace`.
  virtual void endAll(std::chrono::milliseconds grace) = 0;
};

// What a program run to its end left: its exit and both streams whole.
struct ProgramResult {
  ProcessExit exit;
  std::string output;
  std::string errors;
  bool succeeded() const { return exit.code && *exit.code == 0; }
};

// Runs short programs to their end, blocking the calling thread: for work
// done away from the main thread (setting up a database server's files).
// Programs that leave a daemon behind must point its output elsewhere, or the
// run waits for the daemon's end.
class ProgramRunner {
 public:
  virtual ~ProgramRunner() = default;
  virtual std::variant<ProgramResult, Failure> run(const ProcessSpec& spec) = 0;
};

}  // namespace platform
