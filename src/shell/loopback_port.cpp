#include "shell/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shell {

namespace {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool connectTo(const Socket& socket, int port) {
  const sockaddr_in address = loopbackAddress(port);
  return connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

Expected<int> freeLoopbackPort() {
  Socket socket;
  sockaddr_in address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (socket.fd() < 0 || bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Expected<int>::failure(std::string("no free local port for the tunnel: ") + std::strerror(errno));
  }
  return Expected<int>::success(ntohs(address.sin_port));
}

bool loopbackPortListens(int port) {
  Socket socket;
  return socket.fd() >= 0 && connectTo(socket, port);
}

std::optional<std::string> postgresAnswersThrough(int port, std::chrono::milliseconds limit) {
  Socket socket;
  if (socket.fd() < 0 || !connectTo(socket, port)) return std::string("the tunnel's local port closed");
  // Length 8, then the SSL request code 1234.5679; the server answers one byte, 'S' or 'N'.
  const unsigned char request[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
  if (send(socket.fd(), request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
    return std::string("the tunnel closed the connection");
  }
  pollfd readable{socket.fd(), POLLIN, 0};
  const int ready = poll(&readable, 1, static_cast<int>(limit.count()));
  if (ready == 0) return std::string("no answer within " + std::to_string(limit.count() / 1000) + " s");
  char answer = 0;
  if (ready < 0 || recv(socket.fd(), &answer, 1, 0) != 1) return std::string("the connection to it was closed");
  return std::nullopt;
}

}  // namespace shell
