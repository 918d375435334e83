// StandInBrowser: what a browser does to a loopback sign-in listener, as raw
// TCP: connections opened in order, each sending its scripted pieces (one
// write each, so a request can arrive split), some left idle as browsers
// leave speculative connections, and every answer read until the listener
// closes the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvantis::test {

struct Visit {
  std::vector<std::string> pieces;  // none: a connection that asks nothing
  // Left open and not read until every later visit is done: an idle or
  // speculative connection in front of the real one.
  bool held = false;
};

// Runs the visits against host ("127.0.0.1" or "::1") and port; gives each
// visit's answer (all bytes until the listener closed), in visit order.
// A visit that cannot connect gets the answer "(refused)".
std::vector<std::string> visit(const std::string& host, std::uint16_t port, const std::vector<Visit>& visits);

// A port that is free on 127.0.0.1 and ::1 at the time of asking.
std::uint16_t free_port();

// Holds host:port as a listener (with nothing accepting) until destroyed.
class PortHolder {
 public:
  PortHolder(const std::string& host, std::uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool holding() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace corvantis::test
