/*
 * Plays scripted TCP connections against a listener with blocking sockets, and finds or occupies
 * ports for such tests. A visit connects, writes its pieces and reads until the other side closes;
 * held connections are set aside and read after the rest. The port search takes a port the kernel
 * offers on IPv4 and tries it on IPv6 with a short-lived PortHolder.
 */
#include "support/browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace corvantis::test {

namespace {

// Against hangs only: a listener that never answers fails the test instead.
constexpr int kReadGuardSeconds = 30;
// Lets each piece leave as a packet of its own.
constexpr auto kPieceGap = std::chrono::milliseconds(20);

// The storage has room for either family; length and family say which one was filled in.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
};

// A colon marks an IPv6 address, as in "::1". Only numeric addresses work, since no name is looked
// up.
Address address_of(const std::string& host, std::uint16_t port) {
  Address out;
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
    out.length = sizeof(sockaddr_in6);
    out.family = AF_INET6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

int connect_to(const Address& address) {
  int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  // Without this the kernel may hold back a small piece and join it with the next, and the request
  // would not arrive split.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A silent peer makes recv fail after this time, which ends read_all with what has come so far.
  timeval guard{kReadGuardSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  return fd;
}

// Takes over the descriptor and closes it. A close by the peer, an error and a timeout all end the
// text in the same way.
std::string read_all(int fd) {
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace

std::vector<std::string> visit(const std::string& host, std::uint16_t port, const std::vector<Visit>& visits) {
  Address address = address_of(host, port);
  std::vector<std::string> answers(visits.size());
  std::vector<std::pair<std::size_t, int>> held;
  for (std::size_t i = 0; i < visits.size(); ++i) {
    int fd = connect_to(address);
    if (fd < 0) {
      answers[i] = "(refused)";
      continue;
    }
    for (std::size_t p = 0; p < visits[i].pieces.size(); ++p) {
      if (p > 0) std::this_thread::sleep_for(kPieceGap);
      const std::string& piece = visits[i].pieces[p];
      ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    }
    if (visits[i].held) {
      held.emplace_back(i, fd);
      continue;
    }
    // Closing the sending side tells the listener that no request will come, while the answer can
    // still be read.
    if (visits[i].pieces.empty()) ::shutdown(fd, SHUT_WR);
    answers[i] = read_all(fd);
  }
  // Each held descriptor keeps its visit's index, so late answers still land in visit order.
  for (auto [i, fd] : held) answers[i] = read_all(fd);
  return answers;
}

std::uint16_t free_port() {
  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, which lets the kernel choose; getsockname then reads the choice back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    std::uint16_t port = ntohs(addr.sin_port);
    PortHolder v6("::1", port);
    // A machine without ::1 never holds it.
    if (v6.holding() || attempt == 20) return port;
  }
}

PortHolder::PortHolder(const std::string& host, std::uint16_t port) {
  Address address = address_of(host, port);
  fd_ = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  // Like the listener under test, so that TIME_WAIT from an earlier sign-in does not count as taken.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps an IPv6 holder from claiming the IPv4 side of the port as well.
  if (address.family == AF_INET6) setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // On failure fd_ returns to -1, so holding() is false and the destructor closes nothing.
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 || ::listen(fd_, 8) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvantis::test
