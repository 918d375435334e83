// The dispatcher in process, for what the line protocol cannot carry: raw
// bytes payloads, and the table itself.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/dispatcher.h"
#include "servers.h"

namespace corvantis::app {
namespace {

// The reply handler writes to a local of this function by reference, so this helper fits only
// commands that answer before dispatch returns. A later answer would write to a string that is
// gone; dispatch_json is the one for those. If no answer comes, the initial "(no reply)" is
// returned.
std::string dispatch_bytes(const std::string& command) {
  std::string out = "(no reply)";
  platform::Call call;
  call.command = command;
  call.payload.bytes = std::string("\x01\x02", 2);
  call.reply = platform::Reply([&out](bool ok, std::string text) { out = (ok ? "ok " : "error ") + text; });
  EXPECT_TRUE(dispatch(call));
  return out;
}

TEST(Dispatcher, BytesPayloadIsRefusedForTheFirstPayloadArgument) {
  EXPECT_EQ(dispatch_bytes("cancel_http"),
            "error \"invalid args `callId` for command `cancel_http`: command cancel_http expected a value for key "
            "callId but the IPC call used a bytes payload\"");
  // A command without arguments does not look at the payload.
  EXPECT_EQ(dispatch_bytes("install_source").substr(0, 3), "ok ");
}

TEST(Dispatcher, TableNamesAreUniqueAndUnknownNamesAreLeftToTheFramework) {
  std::set<std::string_view> names;
  // insert(...).second is false when the name is already in the set, so a duplicate fails here and
  // is printed.
  for (const auto& c : commands()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  // Only the presence of these names is checked; further commands in the table do not fail the
  // test.
  for (const char* name : {"execute_http", "execute_http_stream", "cancel_http", "execute_grpc",
                           "inspect_grpc_reflection", "oauth2_authorize", "local_model_list", "local_model_chat", "install_source"})
    EXPECT_TRUE(names.contains(name)) << name;
  // The name differs from a real command in case alone. dispatch returns false for it, so names
  // are matched exactly and the caller has to deal with the call.
  platform::Call call;
  call.command = "CANCEL_HTTP";
  EXPECT_FALSE(dispatch(call));
}

// Task commands answer from another thread; waits for that answer.
std::string dispatch_json(const std::string& command, const std::string& payload) {
  // The handler shares ownership of the promise, so an answer that comes after the wait below has
  // timed out still has somewhere to go. A second answer to the same call would make set_value
  // throw.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto answered = answer->get_future();
  platform::Call call;
  call.command = command;
  call.payload.value = nlohmann::json::parse(payload);
  call.reply = platform::Reply([answer](bool ok, std::string text) { answer->set_value((ok ? "ok " : "error ") + text); });
  EXPECT_TRUE(dispatch(call));
  if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "(no reply)";
  return answered.get();
}

TEST(Dispatcher, GrpcCommandsDecodeTheirRequestAndAnswerWithTheRecord) {
  EXPECT_EQ(dispatch_json("execute_grpc", "{}"),
            "error \"invalid args `request` for command `execute_grpc`: command execute_grpc missing required key "
            "request\"");
  // rfind with position 0 equals 0 only when the text starts with the prefix, so the rest of the
  // message is left open.
  EXPECT_EQ(dispatch_json("inspect_grpc_reflection", R"({"request":5})").rfind(
                "error \"invalid args `request` for command `inspect_grpc_reflection`: invalid type: integer `5`", 0),
            0u);
  // An empty object decodes without complaint; this error comes without the "invalid args"
  // wording, from the check of the target that follows.
  EXPECT_EQ(dispatch_json("execute_grpc", R"({"request":{}})"), "error \"The gRPC target is required\"");

  test::GrpcTestServer server({.reflection = test::Reflection::v1alpha});
  const std::string target = server.target();
  // The request is an array here, so its fields are taken by position; execute_grpc below gets its
  // request as an object with keys.
  auto listing = dispatch_json("inspect_grpc_reflection", R"({"request":[")" + target + R"(",0,true]})");
  EXPECT_EQ(listing.rfind("ok {\"schemaName\":\"" + target + "\",\"serviceNames\":[\"test.shop.Shop\"]", 0), 0u)
      << listing;
  // bodyJson is JSON text inside a JSON string, hence the escaped quotes: the command receives
  // {"name":"hi"} as text.
  auto reply = dispatch_json("execute_grpc", R"({"request":{"target":")" + target +
                                                 R"(","plaintext":true,"useReflection":true,"serviceName":"test.shop.Shop",)"
                                                 R"("methodName":"Echo","bodyJson":"{\"name\":\"hi\"}"}})");
  EXPECT_EQ(reply.rfind("ok {\"statusCode\":0,\"status\":\"OK\",", 0), 0u) << reply;
}

}  // namespace
}  // namespace corvantis::app
