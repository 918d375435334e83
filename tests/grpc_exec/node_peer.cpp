/*
 * Runs a Node gRPC server as a child process, with pipes as its standard input and output. The
 * constructor spawns it and reads the port from its output. The write end of the input pipe then
 * stays open for the object's life, and the destructor closes it before waiting, since a child
 * still waiting for input would never be reaped.
 */
#include "node_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace corvantis::test {

NodeGrpcServer::NodeGrpcServer() {
  const std::string dir = CORVANTIS_NODE_PEER_DIR;
  if (!std::filesystem::exists(dir + "/node_modules/@grpc/reflection")) {
    throw std::runtime_error("the Node gRPC packages are not installed in " + dir +
                             ": run ctest -R grpc_node_peer_install");
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies dup2 makes lack the close-on-exec flag, so of these pipes the child keeps just its
  // descriptors 0 and 1.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = dir + "/server.js";
  char node[] = "node";
  char* argv[] = {node, script.data(), nullptr};
  const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  ::signal(SIGPIPE, SIG_IGN);
  if (rc != 0) {
    ::close(out[0]);
    ::close(input_);
    throw std::runtime_error("node could not be started: " + std::string(std::strerror(rc)));
  }
  // The first line is the port. The wait only keeps a broken start from hanging.
  std::string line;
  pollfd ready{out[0], POLLIN, 0};
  char c = 0;
  // If the child exits early, read returns 0 at end of file; the line stays without a number and
  // port_ becomes 0.
  while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 30000) == 1 && ::read(out[0], &c, 1) == 1) {
    line += c;
  }
  ::close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    this->~NodeGrpcServer();
    throw std::runtime_error("the Node gRPC server did not start");
  }
}

NodeGrpcServer::~NodeGrpcServer() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

}  // namespace corvantis::test
