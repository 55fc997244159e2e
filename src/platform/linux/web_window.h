#pragma once

// The one window: a GTK window holding a WebKit view that shows the embedded
// page from the app's own URI scheme and carries the bridge.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>

#include "manifest.h"
#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/scheme_route.h"

namespace platform::linux_gtk {

using shell::kAppOrigin;
using shell::kAppScheme;

struct WebWindowOptions {
  std::filesystem::path dataDir;   // WebKit's storage
  std::filesystem::path cacheDir;  // WebKit's caches
  bool automation = false;         // driven by WebDriver in end-to-end tests
};

class WebWindow : public shell::PageChannel, public WindowControl {
 public:
  WebWindow(const Manifest& manifest, const WebWindowOptions& options, shell::BlobStore& blobs);
  ~WebWindow() override;

  // Calls of the page go to `bridge`; set before `load`.
  void setBridge(shell::Bridge* bridge, shell::MainThread* mainThread) {
    bridge_ = bridge;
    mainThread_ = mainThread;
  }
  // Called on every change of the window's size.
  void setOnResize(std::function<void()> onResize) { onResize_ = std::move(onResize); }
  void load();
  GtkWindow* window() const { return window_; }

  // PageChannel
  void evaluateScript(const std::string& script) override;
  void deliverTexts(std::string events, std::vector<std::pair<std::string, std::string>> texts) override;

  // WindowControl
  double scaleFactor() override;
  Point innerPosition() override;
  Point outerPosition() override;
  Size innerSize() override;
  Size outerSize() override;
  bool isFullscreen() override;
  bool isMaximized() override;
  bool isMinimized() override;
  bool isFocused() override;
  bool isDecorated() override;
  bool isResizable() override;
  bool isVisible() override;
  std::string title() override;
  std::optional<Monitor> currentMonitor() override;
  std::vector<Monitor> availableMonitors() override;
  std::string theme() override;
  void setTitle(const std::string& title) override;
  void setDecorations(bool decorations) override;
  std::optional<Failure> startDragging() override;

  // Signal handlers (GTK and WebKit call these through plain functions).
  void serve(WebKitURISchemeRequest* request);
  void onScriptMessage(JSCValue* message, WebKitScriptMessageReply* reply);
  bool decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void onLoadChanged(WebKitLoadEvent event);
  void onButtonPress(GdkEventButton* event);
  void onButtonRelease(GdkEventButton* event);
  void onConfigure(GdkEventConfigure* event);
  void onAutomationStarted(WebKitAutomationSession* session);

 private:
  void createContext(const WebWindowOptions& options);
  void createView(bool automation);
  void createWindow();

  const Manifest& manifest_;
  shell::BlobStore& blobs_;
  shell::Bridge* bridge_ = nullptr;
  shell::MainThread* mainThread_ = nullptr;
  std::function<void()> onResize_;

  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* contentManager_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;

  struct Press {
    guint button = 0;
    double xRoot = 0, yRoot = 0;
    guint32 time = 0;
  };
  std::optional<Press> lastPrimaryPress_;
  int lastWidth_ = 0, lastHeight_ = 0;
};

}  // namespace platform::linux_gtk
