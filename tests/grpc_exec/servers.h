// In-process gRPC servers on 127.0.0.1:0 for the gRPC tests and benchmarks:
// the test Shop service behind Debian's v1alpha reflection, behind our own
// v1-only reflection (on the generic service API), or behind none.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace grpc {
class Server;
}

namespace corvantis::test {

enum class Reflection { none, v1alpha, v1 };

// What the v1-only reflection service answers, as encoded FileDescriptorProto.
struct ReflectionData {
  std::vector<std::string> services;
  std::map<std::string, std::vector<std::string>> by_symbol;
  std::map<std::string, std::vector<std::string>> by_file;
  // When set, answers every file_by_filename in place of by_file.
  std::function<std::vector<std::string>(const std::string& name)> make_file;
  bool list_unanswered = false;  // list_services gets an error_response
  int v1_status = 0;  // not 0: every v1 stream ends with this status at once, whatever else is served
  std::shared_ptr<std::atomic<int>> v1_streams = std::make_shared<std::atomic<int>>(0);  // v1 streams opened
};

// The Shop service's files as a server serves them: the file of each symbol,
// every file by name, except those `withheld`.
ReflectionData shop_reflection(const std::set<std::string>& withheld = {});

// The test proto's source text, for pasted-definition calls.
std::string shop_source();

struct ServerOptions {
  Reflection reflection = Reflection::none;
  bool tls = false;
  ReflectionData v1 = shop_reflection();
};

class GrpcTestServer {
 public:
  explicit GrpcTestServer(ServerOptions options = {});
  ~GrpcTestServer();
  GrpcTestServer(const GrpcTestServer&) = delete;
  GrpcTestServer& operator=(const GrpcTestServer&) = delete;

  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // Calls of the pasted-only method Hang that are open now; each stays open
  // until it is cancelled or the server goes.
  int hanging() const;

 private:
  struct Services;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace corvantis::test
