// Against a server on Node's gRPC packages with their reflection service,
// which rebuilds its files from packages: made-up file names, no imports,
// map entries and extensions of its own shape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grpc_exec/grpc_exec.h"
#include "node_peer.h"
#include "wait.h"

namespace corvantis::grpc_exec {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// The tests share one child process, started by the first call and stopped when the static is
// destroyed at exit. If the constructor throws, the static stays uninitialised and the next test
// tries to start the server again.
test::NodeGrpcServer& server() {
  static test::NodeGrpcServer instance;
  return instance;
}

// Builds a plaintext request that takes its schema from reflection. The service is test.farm.Barn;
// tests for another service overwrite serviceName afterwards.
GrpcRequest call(const std::string& method, const std::string& body) {
  GrpcRequest request;
  request.target = server().target();
  request.plaintext = true;
  request.useReflection = true;
  request.serviceName = "test.farm.Barn";
  request.methodName = method;
  request.bodyJson = body;
  return request;
}

// The file of test.odd.Odd is one no repair mends: the service is listed,
// without methods, and the others are not hidden by it.
TEST(NodePeer, InspectionListsEveryMethod) {
  ReflectionRequest request;
  request.target = server().target();
  request.plaintext = true;
  auto response = test::wait_for(&inspect, request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_THAT(response->serviceNames, ElementsAre("test.farm.Barn", "test.notes.Notes", "test.odd.Odd"));
  std::vector<std::string> methods;
  for (const auto& m : response->methods) {
    // The two digits are the client and server streaming flags: "10" on Gather means the client
    // streams and the server sends one reply.
    methods.push_back(m.methodName + " " + m.inputType + " " + m.outputType + " " +
                      std::to_string(m.clientStreaming) + std::to_string(m.serverStreaming));
  }
  EXPECT_THAT(methods, ElementsAre("Get test.farm.Animal test.farm.Animal 00", "Count test.farm.Animal test.farm.Animal 01",
                                   "Gather test.farm.Animal test.farm.Herd 10", "Pair test.farm.Animal test.farm.Animal 11",
                                   "Book test.ledger.Entry test.ledger.Entry 00",
                                   "Echo test.notes.Thing test.notes.Thing 00"));
}

TEST(NodePeer, EveryCallKindWithATimestampAndAMap) {
  const std::string animal = R"({"name":"Bess","kind":"COW","born":"2024-05-06T07:08:09.500Z",)"
                             R"("counts":{"times":2},"ration":{"grain":"oat","grams":300},"seen":["HEN","COW"]})";
  // The values of animal as the response is expected to print them: two spaces for each level, one
  // array element to a line.
  const std::string shown = "{\n  \"name\": \"Bess\",\n  \"kind\": \"COW\",\n  \"born\": \"2024-05-06T07:08:09.500Z\",\n"
                            "  \"counts\": {\n    \"times\": 2\n  },\n  \"ration\": {\n    \"grain\": \"oat\",\n"
                            "    \"grams\": 300\n  },\n  \"seen\": [\n    \"HEN\",\n    \"COW\"\n  ]\n}";
  // Shifts every line of the text right by two spaces. The search resumes at the inserted spaces,
  // so it finds the next newline and not the same one again. Applying it twice gives the four
  // spaces an element of "animals" needs inside the outer object.
  auto indented = [](std::string text) {
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) text.insert(at + 1, "  ");
    return "  " + text;
  };
  struct Case {
    std::string method;
    std::string body;
    std::string type;
    std::string json;
  };
  // For the two kinds where the client streams, the body is an array with one element per message.
  // Where the server streams, the replies are expected as an array too. Gather sends two animals
  // and gets one object back, with size 2.
  const Case cases[] = {
      {"Get", animal, "unary", shown},
      {"Count", animal, "server_streaming", "[\n" + shown + ",\n" + shown + "\n]"},
      {"Gather", "[" + animal + R"(,{"name":"Hetty"}])", "client_streaming",
       "{\n  \"animals\": [\n" + indented(indented(shown)) + ",\n    {\n      \"name\": \"Hetty\"\n    }\n  ],\n  \"size\": 2\n}"},
      {"Pair", "[" + animal + "," + animal + "]", "bidirectional_streaming", "[\n" + shown + ",\n" + shown + "\n]"},
  };
  for (const auto& c : cases) {
    auto response = test::wait_for(&execute, call(c.method, c.body));
    ASSERT_TRUE(response.ok()) << c.method << ": " << response.error();
    // An ok() result means only that the call was carried out; the server's own verdict is in
    // statusCode, so both are checked.
    EXPECT_EQ(response->statusCode, 0) << c.method << ": " << response->errorMessage;
    EXPECT_EQ(response->methodType, c.type);
    EXPECT_EQ(response->messageJson, c.json) << c.method;
  }
}

TEST(NodePeer, AGroupAndAnExtensionTravelBothWays) {
  // In protobuf's JSON form an extension is keyed by its full name in brackets, and the reply must
  // use the same keys.
  auto response = test::wait_for(
      &execute, call("Book", R"({"memo":"m","line":{"item":"hay","qty":3},"[test.ledger.note]":"n","[test.ledger.last]":7})"));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->statusCode, 0) << response->errorMessage;
  EXPECT_EQ(response->messageJson, "{\n  \"memo\": \"m\",\n  \"line\": {\n    \"item\": \"hay\",\n    \"qty\": 3\n  },\n"
                                   "  \"[test.ledger.note]\": \"n\",\n  \"[test.ledger.last]\": 7\n}");
}

// The inspection test shows this service is still listed. Calling it must fail as an error result,
// before there is any gRPC status to report, and the error must carry the text that names the
// cause.
TEST(NodePeer, AFileNoRepairMendsFailsOnlyItsOwnCalls) {
  auto request = call("Get", "{}");
  request.serviceName = "test.odd.Odd";
  auto response = test::wait_for(&execute, request);
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(response.error(), StartsWith("Invalid descriptors from gRPC reflection: "));
  EXPECT_THAT(response.error(), HasSubstr("MODEFAST"));
}

// An extension declared inside a message is served under its full name.
TEST(NodePeer, AnExtensionDeclaredInAMessageTravelsBothWays) {
  auto request = call("Echo", R"({"text":"t","[test.notes.Holder.note]":"n"})");
  request.serviceName = "test.notes.Notes";
  auto response = test::wait_for(&execute, request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->statusCode, 0) << response->errorMessage;
  EXPECT_EQ(response->messageJson, "{\n  \"text\": \"t\",\n  \"[test.notes.Holder.note]\": \"n\"\n}");
}

}  // namespace
}  // namespace corvantis::grpc_exec
