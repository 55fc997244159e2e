#pragma once

#include "platform/platform.h"

namespace platform::linux_gtk {

// Programs run through GIO's GSubprocess to their end on the calling thread;
// no main loop needed, so it serves background threads and tests alike.
class GioProgramRunner : public ProgramRunner {
 public:
  std::variant<ProgramResult, Failure> run(const ProcessSpec& spec) override;
};

}  // namespace platform::linux_gtk
