/*
 * Starts test servers with chosen reflection data, sends inspect a request for each and checks the
 * lists or the error text that come back. Most servers get their data from shop_reflection,
 * changed in the one point a test is about: the services listed, the files sent or the status the
 * v1 protocol ends with. Two tests go past inspect, one to reflected_pool to look at the pool
 * itself and one to execute to make a call with a reflected schema. The failures cover limits, a
 * silent listener, missing reflection and a malformed target.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "grpc_exec/detail.h"
#include "servers.h"
#include "wait.h"

namespace corvantis::grpc_exec {
namespace {

using test::GrpcTestServer;
using test::Reflection;
using testing::ElementsAre;
using testing::StartsWith;

// Takes the request by value, so a test that passes a named one can still read it afterwards, as
// the first test does with request.target.
Result<ReflectionResponse> run(ReflectionRequest request) { return test::wait_for(&inspect, std::move(request)); }

ReflectionRequest plain(const std::string& target) {
  ReflectionRequest request;
  request.target = target;
  request.plaintext = true;
  return request;
}

// The order counts: the first test compares by position and reads the streaming flags at 0, 1, 3
// and 4, that is of Echo, List, Collect and Chat.
const std::vector<std::string> shop_methods{"Echo", "List", "ListThenFail", "Collect", "Chat", "Slow", "Big", "Fail"};

TEST(Inspect, ListsServicesAndMethodsByEitherProtocol) {
  for (auto reflection : {Reflection::v1alpha, Reflection::v1}) {
    GrpcTestServer server({.reflection = reflection});
    // The spaces, scheme and path must not keep the call from reaching the server, yet schemaName
    // has to give the target back just as it was typed.
    auto request = plain("  http://" + server.target() + "/ignored  ");
    auto response = run(request);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->schemaName, request.target);
    EXPECT_THAT(response->serviceNames, ElementsAre("test.shop.Shop"));
    ASSERT_EQ(response->methods.size(), shop_methods.size());
    for (std::size_t i = 0; i < shop_methods.size(); ++i) {
      const auto& m = response->methods[i];
      EXPECT_EQ(m.serviceName, "test.shop.Shop");
      EXPECT_EQ(m.methodName, shop_methods[i]);
      EXPECT_EQ(m.inputType, "test.shop.Item");
      EXPECT_EQ(m.outputType, "test.shop.Reply");
    }
    EXPECT_FALSE(response->methods[0].clientStreaming || response->methods[0].serverStreaming);
    EXPECT_TRUE(response->methods[1].serverStreaming && !response->methods[1].clientStreaming);
    EXPECT_TRUE(response->methods[3].clientStreaming && !response->methods[3].serverStreaming);
    EXPECT_TRUE(response->methods[4].clientStreaming && response->methods[4].serverStreaming);
  }
}

TEST(Inspect, TheListIsFilteredButKeepsOrderAndRepeats) {
  auto data = test::shop_reflection();
  // Only the first name is dropped, as it starts with "grpc.reflection." in this very case and
  // with the final dot. The capitals, the name that ends before the dot and the one with an X in
  // its place each miss that prefix and stay.
  data.services = {"grpc.reflection.v1alpha.ServerReflection", "test.shop.Shop", "GRPC.reflection.v1.X",
                   "grpc.reflection", "grpc.reflectionXv1", "test.missing.Gone", "test.shop.Shop"};
  GrpcTestServer server({.reflection = Reflection::v1, .v1 = data});
  auto response = run(plain(server.target()));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_THAT(response->serviceNames, ElementsAre("test.shop.Shop", "GRPC.reflection.v1.X", "grpc.reflection",
                                                  "grpc.reflectionXv1", "test.missing.Gone", "test.shop.Shop"));
  // Shop is listed twice and gives its 8 methods each time, 16 in all; the four other names stay
  // in the list but add no methods.
  EXPECT_EQ(response->methods.size(), 2 * shop_methods.size());
}

TEST(Inspect, OnlyReflectionServicesGiveEmptyLists) {
  auto data = test::shop_reflection();
  data.services = {"grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection"};
  GrpcTestServer server({.reflection = Reflection::v1, .v1 = data});
  auto response = run(plain(server.target()));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_TRUE(response->serviceNames.empty());
  EXPECT_TRUE(response->methods.empty());
  EXPECT_EQ(to_json_text(*response),
            "{\"schemaName\":\"" + server.target() + "\",\"serviceNames\":[],\"methods\":[]}");
}

TEST(Inspect, PlaceholdersStandInForFilesNeverServed) {
  GrpcTestServer server({.reflection = Reflection::v1, .v1 = test::shop_reflection({"test/catalog.proto"})});
  auto response = run(plain(server.target()));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->methods.size(), shop_methods.size());
}

TEST(Inspect, ASetThePoolTakesAsSentIsNotRepaired) {
  // A server's own file of well-known types, properly imported, stays its own.
  google::protobuf::FileDescriptorProto types, app;
  types.set_name("google_protobuf.proto");
  types.set_package("google.protobuf");
  types.set_syntax("proto3");
  types.add_message_type()->set_name("Timestamp");
  app.set_name("app.proto");
  app.set_package("app");
  app.set_syntax("proto3");
  app.add_dependency(types.name());
  auto* method = app.add_service();
  method->set_name("S");
  auto* m = method->add_method();
  m->set_name("M");
  m->set_input_type(".google.protobuf.Timestamp");
  m->set_output_type(".google.protobuf.Timestamp");
  test::ReflectionData data;
  data.services = {"app.S"};
  // The importing file comes first in the answer. DescriptorPool::BuildFile needs the imports of a
  // file to be built before it, so the files cannot simply be built in the order received.
  data.by_symbol["app.S"] = {app.SerializeAsString(), types.SerializeAsString()};
  GrpcTestServer server({.reflection = Reflection::v1, .v1 = data});
  auto channel = connect(server.target(), true, false, "", std::chrono::seconds(20));
  ASSERT_TRUE(channel.ok()) << channel.error();
  auto schema = detail::reflected_pool(**channel, {"app.S"}, detail::deadline_after(std::chrono::seconds(20)));
  ASSERT_TRUE(schema.ok()) << schema.error();
  // Had the set been repaired with the standard files, the type would come from
  // google/protobuf/timestamp.proto instead.
  EXPECT_EQ((*schema)->pool->FindMessageTypeByName("google.protobuf.Timestamp")->file()->name(), "google_protobuf.proto");
}

// Sent beside the Shop service's own files, a file that no repair mends (two
// fields with one number) is left out, and the service is called.
TEST(Inspect, AFileNoRepairMendsDoesNotFailTheCallsOfOthers) {
  google::protobuf::FileDescriptorProto broken;
  broken.set_name("broken.proto");
  broken.set_package("broken");
  broken.set_syntax("proto3");
  auto* message = broken.add_message_type();
  message->set_name("Twice");
  for (const char* name : {"a", "b"}) {
    auto* field = message->add_field();
    field->set_name(name);
    // Both fields get number 1, which a descriptor pool refuses within one message.
    field->set_number(1);
    field->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
    field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  }
  auto data = test::shop_reflection();
  data.by_symbol["test.shop.Shop"].push_back(broken.SerializeAsString());
  GrpcTestServer server({.reflection = Reflection::v1, .v1 = data});
  GrpcRequest request;
  request.target = server.target();
  request.plaintext = true;
  request.useReflection = true;
  request.serviceName = "test.shop.Shop";
  request.methodName = "Echo";
  request.bodyJson = R"({"name":"n"})";
  auto response = test::wait_for(&execute, request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->statusCode, 0) << response->errorMessage;
}

TEST(Inspect, WhatOneRunCollectsIsBounded) {
  // Each file the server makes names new imports, without end: many small
  // files, or a few large ones.
  struct Case {
    int imports;
    std::size_t padding;
    std::string error;
  };
  // With 8 imports a file the generations hold 1, 8, 64, 512 and 4096 files: 585 after the fourth,
  // so the fifth passes 4096. With one import and 3 MiB a file, ten files make 30 MiB and the
  // eleventh passes 32 MiB, long before the count of files matters.
  const Case cases[] = {
      {8, 0, "gRPC reflection failed: the server's descriptors run to more than 4096 files"},
      {1, 3u << 20, "gRPC reflection failed: the server's descriptors run to more than 32 MiB"},
  };
  for (const auto& c : cases) {
    auto data = test::shop_reflection();
    auto make = [c](const std::string& name) {
      google::protobuf::FileDescriptorProto file;
      file.set_name(name);
      file.set_package(std::string(c.padding, 'p'));
      // Each import's name extends that of its parent, as in endless/0 and endless/0/3, so no name
      // comes twice. A repeated name would be a file already collected, and the chain could end.
      for (int i = 0; i < c.imports; ++i) file.add_dependency(name + "/" + std::to_string(i));
      return std::vector<std::string>{file.SerializeAsString()};
    };
    auto shop = data.by_symbol.at("test.shop.Shop");
    google::protobuf::FileDescriptorProto first;
    first.ParseFromString(shop.front());
    // The link from the Shop service's real file to the made ones; without it nothing would ask
    // for them.
    first.add_dependency("endless");
    data.by_symbol["test.shop.Shop"] = {first.SerializeAsString()};
    data.make_file = make;
    GrpcTestServer server({.reflection = Reflection::v1, .v1 = data});
    auto response = run(plain(server.target()));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error(), c.error);
  }
}

TEST(Inspect, AServerWithoutReflection) {
  GrpcTestServer server;
  auto response = run(plain(server.target()));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error(), StartsWith("gRPC reflection failed: "));
  EXPECT_THAT(response.error(), testing::EndsWith("(Unimplemented)"));
}

TEST(Inspect, ADeadlineThatPassesGivesTheTimeOutText) {
  // Accepts TCP connections (through the backlog) but never speaks HTTP/2.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes the kernel choose a free one, which getsockname then reads back for the
  // target.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  auto request = plain("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
  request.timeout_ms = 300;
  auto response = run(request);
  // Closed ahead of the assertions, since a failing ASSERT returns from the test at once.
  close(listener);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "gRPC reflection timed out");
}

TEST(Inspect, AListQuestionAnsweredWithAnErrorGivesNoList) {
  auto data = test::shop_reflection();
  data.list_unanswered = true;
  GrpcTestServer server({.reflection = Reflection::v1, .v1 = data});
  auto response = run(plain(server.target()));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "gRPC reflection did not return a service list");
}

TEST(Inspect, OnlyUnimplementedFallsBackToV1alpha) {
  auto data = test::shop_reflection();
  data.v1_status = 14;  // Unavailable, with an empty message; v1alpha would answer
  GrpcTestServer server({.reflection = Reflection::v1alpha, .v1 = data});
  auto response = run(plain(server.target()));
  ASSERT_FALSE(response.ok());
  // The two spaces are right: the server's empty message stands between the prefix and the status
  // name.
  EXPECT_EQ(response.error(), "gRPC reflection failed:  (Unavailable)");
}

TEST(Inspect, AServerWithoutV1IsAskedV1Once) {
  auto data = test::shop_reflection();
  data.v1_status = 12;
  // A pointer, so the streams counted through the server's copy of data show up here as well.
  auto v1_streams = data.v1_streams;
  GrpcTestServer server({.reflection = Reflection::v1alpha, .v1 = data});
  auto response = run(plain(server.target()));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->methods.size(), shop_methods.size());
  // Once v1 has answered 12, Unimplemented, the rest of the run has to stay with v1alpha and not
  // try v1 again for each question.
  EXPECT_EQ(v1_streams->load(), 1);
}

TEST(Inspect, FailuresOfTheConnectionPassThrough) {
  auto response = run(plain("[::1"));
  ASSERT_FALSE(response.ok());
  // The bracket is never closed. The text comes without the "gRPC reflection failed: " prefix, as
  // it is the connection's own error.
  EXPECT_EQ(response.error(), "Invalid gRPC target \"[::1\"");
}

}  // namespace
}  // namespace corvantis::grpc_exec
