#pragma once

// What the shell's services need from the desktop platform, one small interface
// per concern. The Linux backends (GTK, WebKitGTK, libsecret) live in linux/;
// another platform's backend sits beside them.

#include <functional>
#include <optional>
#include <string>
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

}  // namespace platform
