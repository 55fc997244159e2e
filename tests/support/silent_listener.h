#pragma once

namespace testing_support {

// A loopback TCP listener that never accepts nor answers: the kernel completes
// the handshake from its backlog, so a client connects and then waits, as
// with a host whose database hangs.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int socket_;
  int port_ = 0;
};

}  // namespace testing_support
