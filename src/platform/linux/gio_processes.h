#pragma once

#include <vector>

#include "platform/platform.h"

namespace platform::linux_gtk {

class GioProcess;

// Programs started through GIO's GSubprocess, read and waited for on the GLib
// main loop. Outlives every process it started.
class GioProcesses : public Processes {
 public:
  std::vector<std::string> ownEnvironment() override;
  std::variant<std::unique_ptr<Process>, Failure> start(const ProcessSpec& spec, ProcessHandlers handlers) override;
  void endAll(std::chrono::milliseconds grace) override;

 private:
  friend class GioProcess;
  std::vector<GioProcess*> live_;
};

}  // namespace platform::linux_gtk
