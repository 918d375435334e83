// Ports for tests that need a peer that is not there.
#pragma once

#include <cstdint>

namespace corvantis::test {

// A 127.0.0.1 port with nothing listening: a connection to it is refused.
// The port stays bound (without listen) until the process exits, so no other
// test running in parallel can be handed it.
std::uint16_t refused_port();

// A listening socket on 127.0.0.1 at a free port, which goes to `port`.
// Aborts when there is none: a test cannot go on without it.
int listen_loopback(std::uint16_t& port);

}  // namespace corvantis::test
