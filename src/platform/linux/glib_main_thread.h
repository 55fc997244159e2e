#pragma once

#include "shell/bridge.h"

namespace platform::linux_gtk {

// The GLib main loop that GTK runs on the main thread.
class GlibMainThread : public shell::MainThread {
 public:
  void post(std::function<void()> task) override;
  void postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;
};

}  // namespace platform::linux_gtk
