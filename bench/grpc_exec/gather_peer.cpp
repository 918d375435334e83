// A gRPC server of its own process for the load figures, so that its
// threads, sockets and memory are not counted with the client's. Its one
// method, /test.shop.Shop/Gather, holds every call until `group` calls are
// open at once, then answers them all with their own request bytes. Prints
// its port on standard output and runs until standard input ends.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

class Gather;

struct Group {
  std::mutex mutex;
  std::vector<Gather*> waiting;
  std::size_t size = 1;
};

class Gather : public grpc::ServerGenericBidiReactor {
 public:
  explicit Gather(Group& group) : group_(group) { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    std::vector<Gather*> ready;
    {
      std::lock_guard lock(group_.mutex);
      group_.waiting.push_back(this);
      if (group_.waiting.size() >= group_.size) ready.swap(group_.waiting);
    }
    for (auto* call : ready) call->StartWriteAndFinish(&call->request_, {}, grpc::Status::OK);
  }
  void OnDone() override { delete this; }

 private:
  Group& group_;
  grpc::ByteBuffer request_;
};

class Service : public grpc::CallbackGenericService {
 public:
  explicit Service(Group& group) : group_(group) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Gather(group_);
  }

 private:
  Group& group_;
};

}  // namespace

int main(int argc, char** argv) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  Group group;
  group.size = argc > 1 ? std::stoul(argv[1]) : 1;
  Service service(group);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  std::cout << port << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
}
