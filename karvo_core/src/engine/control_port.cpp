// Choosing a free loopback port for the core's control API.
#include "engine/control_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace karvo {

uint16_t chooseControlPort() {
  // The port is free only at this moment; the core binds it moments later. Should someone take
  // it in between, the core fails to start or the clients refuse to send the secret to them.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
    ::close(fd);
    if (port >= kMinControlPort) return port;
  }
  return kDefaultControlPort;
}

}  // namespace karvo
