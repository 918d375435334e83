// The gRPC server on Node's gRPC packages with their reflection service
// (node/server.js), run as a child process on 127.0.0.1 for the tests and
// benchmarks. Its packages are installed by the test fixture
// grpc_node_peer_install (npm ci into the build tree).
#pragma once

#include <string>

namespace corvantis::test {

class NodeGrpcServer {
 public:
  // Throws when node or the installed packages are missing.
  NodeGrpcServer();
  // Closes the server's standard input, on which it exits, and reaps it.
  ~NodeGrpcServer();
  NodeGrpcServer(const NodeGrpcServer&) = delete;
  NodeGrpcServer& operator=(const NodeGrpcServer&) = delete;

  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

}  // namespace corvantis::test
