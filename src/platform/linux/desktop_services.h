#pragma once

#include <gtk/gtk.h>

#include "platform/platform.h"

namespace platform::linux_gtk {

class DesktopClipboard : public Clipboard {
 public:
  void readText(Callback<std::optional<std::string>> done) override;
  void writeText(const std::string& text) override;
  std::optional<Failure> writePng(const std::string& bytes) override;
};

// Opens addresses with the desktop's default handler (GIO), never through a shell.
class DesktopOpener : public Opener {
 public:
  std::optional<Failure> open(const std::string& address) override;
};

// Yes/no questions as modal message dialogs over the main window.
class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(GtkWindow* parent) : parent_(parent) {}
  void askYesNo(const std::string& title, const std::string& message, Callback<bool> done) override;
  void chooseFile(const std::string& title, Callback<std::optional<std::string>> done) override;
  void chooseSaveFile(const std::string& title, const std::string& suggestedName,
                      Callback<std::optional<std::string>> done) override;

 private:
  GtkWindow* parent_;
};

}  // namespace platform::linux_gtk
