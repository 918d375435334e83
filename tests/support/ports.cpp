/*
 * Binds IPv4 loopback sockets to ports the kernel picks and reports the numbers. One function
 * never listens, so connections are refused; the other listens and hands the descriptor to its
 * caller, who must close it.
 */
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace corvantis::test {

std::uint16_t refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // sin_port stays zero from the initializer, which asks the kernel for a free port. getsockname
  // then overwrites addr with the one chosen.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("refused_port");
    std::abort();
  }
  // Left open on purpose: holding the binding is what keeps the port free of listeners.
  return ntohs(addr.sin_port);
}

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen_loopback");
    std::abort();
  }
  // The port arrives in network byte order, so it is converted before use.
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace corvantis::test
