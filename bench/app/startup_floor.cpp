// The floor of a start-up: a program that maps libcurl, gRPC C++ and protobuf,
// the libraries headless calls need, touches each and exits.
#include <curl/curl.h>
#include <google/protobuf/stubs/common.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>

int main() {
  std::printf("%s %s %d\n", curl_version(), grpc::Version().c_str(), GOOGLE_PROTOBUF_VERSION);
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
