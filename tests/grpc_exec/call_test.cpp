/*
 * Runs whole gRPC calls through `execute`, against a test server in this process or a scripted raw
 * HTTP/2 peer, and checks what comes back. Two outcomes are kept apart throughout: a failure
 * before the call is made is a Result error holding one sentence, while anything after that is a
 * GrpcResponse with a status code, even when the status is made on our side. `shop_call` builds a
 * working request, the tests change parts of it, and `run` blocks until the callback has delivered
 * the result. The parameterised suite repeats its tests for three ways of getting the schema. Some
 * later tests measure the process itself, its threads and address space, so what ran before them
 * matters.
 */
#include <absl/synchronization/mutex.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "test/shop.pb.h"

#include "grpc_exec/detail.h"
#include "grpc_exec/grpc_exec.h"
#include "servers.h"
#include "support/http2_peer.h"
#include "support/ports.h"
#include "text/base64.h"
#include "wait.h"

namespace corvantis::grpc_exec {
namespace {

using test::GrpcTestServer;
using test::Reflection;
using testing::HasSubstr;
using testing::StartsWith;

// `execute` answers through a callback; wait_for turns that into a blocking call. The request is
// taken by value, so a test can pass the same one again after changing a field.
Result<GrpcResponse> run(GrpcRequest request) { return test::wait_for(&execute, std::move(request)); }

// A request for the Shop service by the schema source each server allows.
template <class Server>
GrpcRequest shop_call(const Server& server, Reflection reflection, std::string method, std::string body) {
  // Only target() is asked of the server, so both GrpcTestServer and RawHttp2Peer fit. The pasted
  // definition is filled in just for Reflection::none; with reflection it stays as constructed, so
  // the schema can come only from the server.
  GrpcRequest request;
  request.target = server.target();
  request.plaintext = true;
  request.serviceName = "test.shop.Shop";
  request.methodName = std::move(method);
  request.bodyJson = std::move(body);
  request.useReflection = reflection != Reflection::none;
  if (!request.useReflection) request.serviceDefinition = test::shop_source();
  return request;
}

// The first match wins and names are compared exactly, in lower case where the reply has them so.
// The marker keeps a missing header apart from one with an empty value. Repeated names have to be
// counted by the caller.
std::string header(const std::vector<HttpHeader>& headers, const std::string& name) {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return "<absent>";
}

// Each test gets a server of its own. The parameter is used twice, for what the server offers and
// for how the request gets its schema, and the two have to agree or the call fails at reflection.
class EverySchemaSource : public testing::TestWithParam<Reflection> {
 protected:
  GrpcTestServer server{{.reflection = GetParam()}};
  GrpcRequest call(std::string method, std::string body) {
    return shop_call(server, GetParam(), std::move(method), std::move(body));
  }
};

TEST_P(EverySchemaSource, AllFourMethodKinds) {
  struct Case {
    std::string method;
    std::string body;
    std::string type;
    std::string json;
  };
  // The expected texts follow from protobuf's JSON rules: 64-bit numbers are quoted and fields at
  // their default are left out. So List with count 2 gives totals 0 and 1, and only the second is
  // shown. A blank body for Collect sends one empty message, total 1, whereas "[]" sends none,
  // total 0, hence "{}". A single object given to Chat counts as a stream of one. The unknown
  // field in the Echo body is ignored.
  const Case cases[] = {
      {"Echo", R"({"name":"a","count":"5","kind":"BOOK","unknown":{"x":[1]}})", "unary",
       "{\n  \"text\": \"a\",\n  \"total\": \"5\",\n  \"items\": [\n    {\n      \"name\": \"a\",\n      \"count\": \"5\",\n"
       "      \"kind\": \"BOOK\"\n    }\n  ]\n}"},
      {"List", R"({"name":"n","count":2})", "server_streaming",
       "[\n{\n  \"text\": \"n\"\n},\n{\n  \"text\": \"n\",\n  \"total\": \"1\"\n}\n]"},
      {"List", R"({"count":0})", "server_streaming", "[]"},
      {"Collect", R"([{"name":"a"},{"name":"b"}])", "client_streaming", "{\n  \"text\": \"ab\",\n  \"total\": \"2\"\n}"},
      {"Collect", "  ", "client_streaming", "{\n  \"total\": \"1\"\n}"},
      {"Collect", "[]", "client_streaming", "{}"},
      {"Chat", R"({"name":"only"})", "bidirectional_streaming", "[\n{\n  \"text\": \"only\"\n}\n]"},
      {"Chat", R"([{"name":"a"},{"name":"b","count":"7"}])", "bidirectional_streaming",
       "[\n{\n  \"text\": \"a\"\n},\n{\n  \"text\": \"b\",\n  \"total\": \"7\"\n}\n]"},
  };
  // ASSERT on ok() comes first because the lines after it read through the result, which holds a
  // response only on success.
  for (const auto& c : cases) {
    auto response = run(call(c.method, c.body));
    ASSERT_TRUE(response.ok()) << c.method << ": " << response.error();
    EXPECT_EQ(response->statusCode, 0) << c.method << " " << response->errorMessage;
    EXPECT_EQ(response->status, "OK");
    EXPECT_EQ(response->methodType, c.type);
    EXPECT_EQ(response->messageJson, c.json) << c.method << " " << c.body;
    EXPECT_EQ(response->errorMessage, "");
    EXPECT_EQ(response->errorGrpcStatus, "");
    EXPECT_TRUE(response->trailers.empty()) << c.method;
  }
}

TEST_P(EverySchemaSource, StatusesAfterTheCallComeBackInTheResponse) {
  // Fail ends the call with `count` as the status code and `name` as its message. Such a status is
  // still an ok() result: the call was made and answered.
  auto failed = run(call("Fail", R"({"name":"no such thing","count":5})"));
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ(failed->statusCode, 5);
  EXPECT_EQ(failed->status, "NotFound");
  EXPECT_EQ(failed->errorGrpcStatus, "NotFound");
  EXPECT_EQ(failed->errorMessage, "no such thing");
  EXPECT_EQ(failed->messageJson, "");
  EXPECT_EQ(header(failed->trailers, "x-reason"), "asked");
  // The status has its own fields in the response, so the header that carried it is not listed
  // among the trailers again.
  EXPECT_EQ(header(failed->trailers, "grpc-status"), "<absent>");

  // One character more than the text that is mapped to the deadline below, so the code stays 1:
  // the whole text is compared, not its beginning.
  auto canceled = run(call("Fail", R"({"name":"Timeout expired!","count":1})"));
  ASSERT_TRUE(canceled.ok());
  EXPECT_EQ(canceled->status, "Canceled");

  // Code 1 with exactly this text is a cut at the deadline; its trailers stay.
  auto expired = run(call("Fail", R"({"name":"Timeout expired","count":1})"));
  ASSERT_TRUE(expired.ok()) << expired.error();
  EXPECT_EQ(expired->statusCode, 4);
  EXPECT_EQ(expired->status, "DeadlineExceeded");
  EXPECT_EQ(expired->errorGrpcStatus, "DeadlineExceeded");
  EXPECT_EQ(expired->errorMessage, "The gRPC request timed out");
  EXPECT_EQ(header(expired->trailers, "x-reason"), "asked");

  // The server's own code 4 is its status, not our time-out.
  auto servers_own = run(call("Fail", R"({"name":"Deadline Exceeded","count":4})"));
  ASSERT_TRUE(servers_own.ok()) << servers_own.error();
  EXPECT_EQ(servers_own->statusCode, 4);
  EXPECT_EQ(servers_own->errorMessage, "Deadline Exceeded");
  EXPECT_EQ(header(servers_own->trailers, "x-reason"), "asked");

  // A stream that ends in a failure gives no messages at all, not the part that came before it;
  // the status and trailers are kept.
  auto partly = run(call("ListThenFail", R"({"count":3})"));
  ASSERT_TRUE(partly.ok()) << partly.error();
  EXPECT_EQ(partly->statusCode, 5);
  EXPECT_EQ(partly->errorMessage, "the list is gone");
  EXPECT_EQ(partly->messageJson, "");
  EXPECT_EQ(header(partly->trailers, "x-why"), "gone");
}

TEST_P(EverySchemaSource, MetadataGoesOutAndComesBack) {
  auto request = call("Echo", "{}");
  // Names are trimmed and lower-cased, and entries whose name is then empty are dropped. The
  // grpc-timeout entry would allow the call one nanosecond if it were honoured, so the status 0
  // below shows that it is not.
  request.metadata = {{" X-Trace ", "abc def"}, {"", "dropped"}, {"   ", "dropped"}, {"x-data-BIN", "xyz"},
                      {"x-multi", "1"}, {"x-multi", "2"}, {"grpc-timeout", "1n"}};
  auto response = run(request);
  ASSERT_TRUE(response.ok()) << response.error();
  ASSERT_EQ(response->statusCode, 0) << response->errorMessage;
  // The server returns what it received both as headers and as trailers, so both ways back are
  // checked. A value under a -bin name travels as raw bytes and is shown in base64: "xyz" is 78 79
  // 7a, which gives "eHl6".
  for (const auto* list : {&response->metadata, &response->trailers}) {
    EXPECT_EQ(header(*list, "x-trace"), "abc def");
    EXPECT_EQ(header(*list, "x-data-bin"), "eHl6");
    // The two x-multi entries must stay two entries; `header` would show just the first and could
    // not tell.
    int multi = 0;
    for (const auto& h : *list) multi += h.name == "x-multi";
    EXPECT_EQ(multi, 2);
    for (const auto& h : *list) EXPECT_THAT(h.name, testing::Not(StartsWith("grpc-")));
  }
}

TEST_P(EverySchemaSource, TheUserAgentEntryLeadsTheHeader) {
  auto request = call("Echo", "{}");
  // The x-show-user-agent entry makes the server report the agent it saw in a trailer. The
  // caller's agent is put before gRPC's own text, not in its place, and its name is trimmed and
  // matched without regard to case.
  request.metadata = {{"x-show-user-agent", "1"}, {" User-Agent ", "tester/2.0"}};
  auto response = run(request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_THAT(header(response->trailers, "x-seen-user-agent"), StartsWith("tester/2.0 grpc-c++/"));

  auto without = call("Echo", "{}");
  without.metadata = {{"x-show-user-agent", "1"}};
  auto plain = run(without);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_THAT(header(plain->trailers, "x-seen-user-agent"), StartsWith("grpc-c++/"));
}

TEST_P(EverySchemaSource, WhatOneCallCollectsIsBounded) {
  // 400 items of 64 KiB are 25 MiB, above the bound of 20971520 bytes, which is 20 MiB. The echoes
  // pass it at about the 320th message, so the call has to stop with messages still unsent.
  const std::string item = R"({"name":")" + std::string(64 * 1024, 'x') + R"("})";
  std::string items = "[" + item;
  for (int i = 1; i < 400; ++i) items += "," + item;
  items += "]";
  const std::pair<std::string, std::string> cases[] = {
      // A server stream that would not end of itself: 64 KiB messages until cancelled.
      {"List", R"({"name":")" + std::string(64 * 1024, 'x') + R"(","count":1000000000})"},
      // Every one of 400 messages of 64 KiB echoed: the call ends while ours are still going out.
      {"Chat", items},
  };
  for (const auto& [method, body] : cases) {
    auto response = run(call(method, body));
    ASSERT_TRUE(response.ok()) << response.error();
    // Code 8 is set on our side here, and what was collected up to then is dropped instead of
    // being returned cut short.
    EXPECT_EQ(response->statusCode, 8) << method;
    EXPECT_EQ(response->status, "ResourceExhausted");
    EXPECT_EQ(response->errorMessage,
              "The gRPC response passed 20971520 bytes, the most one call collects; the call was stopped");
    EXPECT_EQ(response->messageJson, "");
  }
}

TEST_P(EverySchemaSource, TheDeadlineEndsASlowCall) {
  auto request = call("Slow", R"({"count":20000})");
  // The deadline passes before the server has answered, so there are no headers or trailers to
  // show. That differs from the "Timeout expired" status above, which came from the server along
  // with its trailers.
  request.timeout_ms = 300;
  auto response = run(request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->statusCode, 4);
  EXPECT_EQ(response->status, "DeadlineExceeded");
  EXPECT_EQ(response->errorMessage, "The gRPC request timed out");
  EXPECT_TRUE(response->metadata.empty());
  EXPECT_TRUE(response->trailers.empty());
}

TEST_P(EverySchemaSource, TheResponseSizeLimit) {
  // 5242880 bytes are 5 MiB, over the 4 MiB (4194304 bytes) that apply when the request names no
  // limit. A message over our own limit ends as code 11.
  const std::string five_mib = R"({"count":5242880})";
  auto limited = run(call("Big", five_mib));
  ASSERT_TRUE(limited.ok()) << limited.error();
  EXPECT_EQ(limited->statusCode, 11);
  EXPECT_EQ(limited->status, "OutOfRange");
  EXPECT_THAT(limited->errorMessage, StartsWith("Error, decoded message length too large: found "));
  EXPECT_THAT(limited->errorMessage, HasSubstr("bytes, the limit is: 4194304 bytes"));

  // 2 MiB pass under the 4 MiB limit but not under the 1 MiB set here, so the refusal shows that
  // the field is used and counted in units of 1048576 bytes.
  auto small = call("Big", R"({"count":2097152})");
  small.maxResponseMessageMb = 1;
  auto refused = run(small);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->statusCode, 11);
  EXPECT_THAT(refused->errorMessage, HasSubstr("the limit is: 1048576 bytes"));

  // The server's own limit on what it receives is its status, not ours.
  auto oversized = call("Echo", R"({"name":")" + std::string(5u << 20, 'x') + R"("})");
  // The 5 MiB are in the request this time. The server refuses them with code 8 whatever our
  // response limit is, which keeps this apart from the 11 above.
  for (std::uint64_t mb : {std::uint64_t{0}, std::uint64_t{1}}) {
    oversized.maxResponseMessageMb = mb;
    auto response = run(oversized);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->statusCode, 8) << response->errorMessage;
    EXPECT_EQ(response->status, "ResourceExhausted");
    EXPECT_THAT(response->errorMessage, StartsWith("Received message larger than max"));
  }

  // The last two values overflow when turned into bytes. (UINT64_MAX >> 20) + 1 is 2^44, and times
  // 2^20 that is 2^64, which wraps to 0 in 64 bits. A wrapped limit of 0 would refuse the 5 MiB
  // reply, so the conversion has to cap large values.
  for (std::uint64_t mb : {std::uint64_t{8}, UINT64_MAX, (UINT64_MAX >> 20) + 1}) {
    auto request = call("Big", five_mib);
    request.maxResponseMessageMb = mb;
    auto response = run(request);
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->statusCode, 0) << mb << ": " << response->errorMessage;
  }
}

TEST_P(EverySchemaSource, EmitDefaultValues) {
  // An empty body is sent as an empty message, so both fields are at their defaults and would
  // normally be left out. The zero is quoted because total is a 64-bit number.
  auto request = call("Echo", "");
  request.emitDefaultValues = true;
  auto response = run(request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_THAT(response->messageJson, HasSubstr("\"text\": \"\""));
  EXPECT_THAT(response->messageJson, HasSubstr("\"total\": \"0\""));
}

INSTANTIATE_TEST_SUITE_P(Servers, EverySchemaSource,
                         testing::Values(Reflection::v1alpha, Reflection::v1, Reflection::none),
                         [](const auto& param_info) {
                           // The result becomes the end of the test's name, as in
                           // Servers/EverySchemaSource.EmitDefaultValues/v1. Google Test wants
                           // these names unique and made of letters, digits and underscores.
                           switch (param_info.param) {
                             case Reflection::v1alpha: return std::string("v1alpha");
                             case Reflection::v1: return std::string("v1");
                             default: return std::string("pasted");
                           }
                         });

TEST(Execute, FailuresBeforeTheCallAreOneSentence) {
  GrpcTestServer server({.reflection = Reflection::v1});
  GrpcTestServer bare;
  // Each case is one change to an Echo request that would otherwise succeed, so the error can come
  // only from that change. Texts from the JSON reader or the compiler follow the prefix and are
  // not compared.
  struct Case {
    std::string name;
    std::function<void(GrpcRequest&)> change;
    std::string error;  // prefix
  };
  // Service names are looked up as typed, without trimming, so the leading space shows as two
  // spaces in the sentence. An array that breaks off has an error of its own, while a bad element
  // in a sound array is reported as a message error. The unreachable target brings a small
  // definition that compiles and turns reflection off, so that connecting is the first step that
  // can fail.
  const Case cases[] = {
      {"unknown service", [](GrpcRequest& r) { r.serviceName = "test.shop.Nope"; }, "gRPC service test.shop.Nope not found"},
      {"spaces kept", [](GrpcRequest& r) { r.serviceName = " test.shop.Shop"; }, "gRPC service  test.shop.Shop not found"},
      {"unknown method", [](GrpcRequest& r) { r.methodName = "echo"; }, "gRPC method echo not found on test.shop.Shop"},
      {"not JSON", [](GrpcRequest& r) { r.bodyJson = "{"; }, "Could not parse the gRPC message JSON: "},
      {"trailing text", [](GrpcRequest& r) { r.bodyJson = "{} // note"; }, "Could not parse the gRPC message JSON: "},
      {"array for unary", [](GrpcRequest& r) { r.bodyJson = "[{}]"; }, "Could not parse the gRPC message JSON: "},
      {"wrong field type", [](GrpcRequest& r) { r.bodyJson = R"({"name":5})"; }, "Could not parse the gRPC message JSON: "},
      {"bad array", [](GrpcRequest& r) { r.methodName = "Collect"; r.bodyJson = "[{},"; },
       "Could not parse the gRPC message array: "},
      {"bad element", [](GrpcRequest& r) { r.methodName = "Chat"; r.bodyJson = R"([{}, {"count":"x"}])"; },
       "Could not parse the gRPC message JSON: "},
      {"empty definition", [](GrpcRequest& r) { r.useReflection = false; r.serviceDefinition = " \n\t"; },
       "The gRPC service definition is empty: paste a .proto file or turn on server reflection"},
      {"bad definition", [](GrpcRequest& r) { r.useReflection = false; r.serviceDefinition = "message {"; },
       "Could not compile the gRPC service definition: "},
      {"unreachable target", [](GrpcRequest& r) { r.useReflection = false; r.serviceDefinition = "syntax = \"proto3\"; package a; message M {} service S { rpc Go(M) returns (M); }"; r.serviceName = "a.S"; r.methodName = "Go"; r.target = "127.0.0.1:1"; },
       "Could not connect to the gRPC target 127.0.0.1:1: "},
  };
  for (const auto& c : cases) {
    auto request = shop_call(server, Reflection::v1, "Echo", "{}");
    c.change(request);
    auto response = run(request);
    ASSERT_FALSE(response.ok()) << c.name;
    EXPECT_THAT(response.error(), StartsWith(c.error)) << c.name;
  }

  // A server without reflection fails while the schema is being fetched, so this is an error and
  // not a response, with the name of the status at the end of the sentence.
  auto no_reflection = run(shop_call(bare, Reflection::v1, "Echo", "{}"));
  ASSERT_FALSE(no_reflection.ok());
  EXPECT_THAT(no_reflection.error(), StartsWith("gRPC reflection failed: "));
  EXPECT_THAT(no_reflection.error(), testing::EndsWith(" (Unimplemented)"));
}

TEST(Execute, MetadataGrpcCannotCarryIsRefusedNotAborted) {
  GrpcTestServer server;
  // The names hold characters gRPC does not allow in a key, and the values hold control
  // characters, DEL or bytes above ASCII. The value with a NUL is given its length, because as a
  // plain literal it would end at "a" and be accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"x a", "v"},   {"x:a", "v"},    {"x@a", "v"},       {"x!a", "v"},     {"x~a", "v"},    {"ü", "v"},
      {"x-a", "a\nb"}, {"x-a", "a\rb"}, {"x-a", std::string("a\0b", 3)}, {"x-a", "a\x7f"}, {"x-a", "caf\xc3\xa9"},
      {"x-a", "a\tb"},  {":path", "/"},
  };
  for (const auto& [name, value] : cases) {
    auto request = shop_call(server, Reflection::none, "Echo", "{}");
    // The sound entry in front shows that one bad entry refuses the whole call instead of being
    // left out.
    request.metadata = {{"x-ok", "fine"}, {name, value}};
    auto response = run(request);
    ASSERT_FALSE(response.ok()) << name;
    EXPECT_THAT(response.error(), StartsWith("Invalid gRPC metadata \"")) << name;
  }
  auto request = shop_call(server, Reflection::none, "Echo", "{}");
  // The sentence names the entry in its lower-cased form and leaves the value out, so the line
  // break does not get into the error text.
  request.metadata = {{"X-A", "a\nb"}};
  EXPECT_EQ(run(request).error(), "Invalid gRPC metadata \"x-a\"");
}

TEST(Execute, NamesGrpcReservesForItselfDoNotAbort) {
  GrpcTestServer server;
  // Eleven names with three values each make 33 calls. Only ok() is checked, since the status may
  // differ from name to name; an abort inside gRPC would end the whole test run.
  for (const char* name : {"content-type", "te", "user-agent", "host", "grpc-encoding", "grpc-accept-encoding",
                           "grpc-status", "grpc-message", "grpc-timeout", "grpc-trace-bin", "grpc-previous-rpc-attempts"}) {
    for (const char* value : {"x", "gzip", ""}) {
      auto request = shop_call(server, Reflection::none, "Echo", "{}");
      request.metadata = {{name, value}};
      auto response = run(request);
      // What the peer makes of them is its own affair; the call is made and answered.
      EXPECT_TRUE(response.ok()) << name << ": " << response.error();
    }
  }
}

TEST(Execute, StatusTextsThatAreNotUtf8StillMakeAValidReply) {
  GrpcTestServer server;
  // The blob "/w==" is the single byte 0xFF, which the server puts after the name in its status
  // message. That byte can never occur in UTF-8, so it comes back as U+FFFD, the bytes EF BF BD.
  // Left as it was, it would make the JSON reply below invalid.
  auto response = run(shop_call(server, Reflection::none, "Fail", R"({"name":"bad ","blob":"/w==","count":3})"));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->errorMessage, "bad \xEF\xBF\xBD");
  EXPECT_TRUE(nlohmann::json::accept(to_json_text(*response)));
}

// An Any holding an Any, `depth` times: each layer is its type URL, then the
// value field holding the rest.
std::string nested_any(int depth) {
  // The URL is 39 bytes long, below 128, so its length fits in the single byte written after the
  // tag.
  const std::string url = "type.googleapis.com/google.protobuf.Any";
  std::vector<std::string> layers;
  // Bytes of all layers built so far, which is the length the next layer out has to announce.
  // Layers are made from the innermost outwards because each needs this number first.
  std::size_t inner = 0;
  for (int i = 0; i < depth; ++i) {
    // 0x0a is the tag of field 1 and 0x12 that of field 2, both length-delimited. The innermost
    // layer has no value field and takes 2 + 39 = 41 bytes.
    std::string layer = "\x0a" + std::string(1, static_cast<char>(url.size())) + url;
    if (i > 0) {
      layer += '\x12';
      // Writes the length as a varint, seven bits at a time with the lowest first and the top bit
      // set on all but the last byte. The fifth layer, for example, holds 170 bytes: AA, then 01.
      for (auto n = inner; ; n >>= 7) {
        if (n < 0x80) { layer += static_cast<char>(n); break; }
        layer += static_cast<char>((n & 0x7f) | 0x80);
      }
    }
    inner += layer.size();
    layers.push_back(std::move(layer));
  }
  std::string bytes;
  // Joined from the outside in, once, at the end. Putting each layer in front of a growing string
  // would copy all earlier layers again, 50000 times over for the deep case.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) bytes += *it;
  return bytes;
}

TEST(Execute, AnswersNestedTooDeeplyForJsonAreAStatusNotACrash) {
  // The server echoes the bytes of `blob`; each definition reads them back as
  // an Any: in a field, or in an extension.
  struct Case {
    const char* definition;
    const char* shown;
  };
  // Both definitions keep the service, the method and the field numbers the server uses, so the
  // call works although the types differ. A bytes field and a message field look the same on the
  // wire, and that is why the echoed blob can be read as an Any.
  const Case cases[] = {
      {R"(syntax = "proto3"; package test.shop; import "google/protobuf/any.proto";
          message Item { bytes blob = 5; }
          message Holder { google.protobuf.Any blob = 5; }
          message Reply { repeated Holder items = 3; }
          service Shop { rpc Echo(Item) returns (Reply); })",
       "\"blob\": {"},
      {R"(syntax = "proto2"; package test.shop; import "google/protobuf/any.proto";
          message Item { optional bytes blob = 5; }
          message Holder { extensions 5 to 5; }
          extend Holder { optional google.protobuf.Any blob = 5; }
          message Reply { repeated Holder items = 3; }
          service Shop { rpc Echo(Item) returns (Reply); })",
       "\"[test.shop.blob]\": {"},
  };
  GrpcTestServer server;
  for (const auto& [definition, shown] : cases) {
    auto request = shop_call(server, Reflection::none, "Echo", "");
    request.serviceDefinition = definition;
    // Three layers go through the same path and are shown, so the refusal further down is due to
    // depth alone.
    request.bodyJson = R"({"blob":")" + text::base64_encode(nested_any(3)) + R"("})";
    auto shallow = run(request);
    ASSERT_TRUE(shallow.ok()) << shallow.error();
    EXPECT_EQ(shallow->statusCode, 0) << shallow->errorMessage;
    EXPECT_THAT(shallow->messageJson, HasSubstr(shown));
    EXPECT_THAT(shallow->messageJson, HasSubstr("\"@type\": \"type.googleapis.com/google.protobuf.Any\""));

    // The value of an Any is a bytes field, so reading the reply does not go into the layers and
    // protobuf's own depth limit does not stop it. Only the formatter opens them one inside the
    // other, and it has to count the levels before the stack runs out.
    request.bodyJson = R"({"blob":")" + text::base64_encode(nested_any(50000)) + R"("})";
    auto deep = run(request);
    ASSERT_TRUE(deep.ok()) << deep.error();
    EXPECT_EQ(deep->statusCode, 13) << shown;
    EXPECT_EQ(deep->status, "Internal");
    EXPECT_EQ(deep->errorMessage, "Could not format the gRPC response: the message nests deeper than 128 levels");
    EXPECT_EQ(deep->messageJson, "");
  }
}

TEST(Execute, BodiesNestedPastTheReadersLimitAreRefusedBesideOtherCalls) {
  GrpcTestServer server;
  auto request = shop_call(server, Reflection::none, "Echo", "");
  request.serviceDefinition = R"(syntax = "proto3"; package test.shop; import "google/protobuf/struct.proto";
      message Item { string name = 1; Item child = 9; google.protobuf.Value value = 10; }
      message Reply { string text = 1; }
      service Shop { rpc Echo(Item) returns (Reply); })";
  // `levels` objects, each the child of the one around it.
  auto chain = [](int levels) {
    std::string text;
    // chain(3) gives {"child":{"child":{}}}: two openings, the empty object, then two closings.
    // `levels` has to be at least 1.
    for (int i = 1; i < levels; ++i) text += "{\"child\":";
    text += "{}";
    return text + std::string(static_cast<std::size_t>(levels - 1), '}');
  };
  // The same depth by another road: a Value holding lists within lists, as {"value":[[]]} for two
  // levels, nests without any object around each level.
  auto lists = [](int levels) {
    return "{\"value\":" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  // Two chains and two lists are read on threads of their own while the plain call runs on this
  // one. Each thread takes a copy of its request, because `call` ends with the loop pass. A stack
  // overflow in any of them would take the plain call down too.
  std::vector<std::future<Result<GrpcResponse>>> deep;
  for (int i = 0; i < 4; ++i) {
    auto call = request;
    call.bodyJson = i % 2 ? lists(50000) : chain(100000);
    deep.push_back(std::async(std::launch::async, [call] { return run(call); }));
  }
  auto plain = request;
  plain.bodyJson = R"({"name":"plain"})";
  auto answer = run(plain);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->statusCode, 0) << answer->errorMessage;
  EXPECT_EQ(answer->messageJson, "{\n  \"text\": \"plain\"\n}");
  for (auto& call : deep) {
    auto refused = call.get();
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), StartsWith("Could not parse the gRPC message JSON: recursion limit exceeded at line 1"));
  }
  // As deep as the reader goes is sent.
  request.bodyJson = chain(127);
  // 127 levels pass, so the refusals above come from a limit and not from nesting as such.
  auto deepest = run(request);
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  EXPECT_EQ(deepest->statusCode, 0) << deepest->errorMessage;
}

TEST(Execute, AnswersAsDeepAsProtobufReadsAreWrittenOnTheCallsStack) {
  // The server echoes the bytes of `blob`; this definition reads them back as a Holder.
  GrpcTestServer server;
  auto request = shop_call(server, Reflection::none, "Echo", "");
  request.serviceDefinition = R"(syntax = "proto3"; package test.shop; import "google/protobuf/struct.proto";
      message Item { bytes blob = 5; }
      message Holder { Holder blob = 5; google.protobuf.Value value = 6; }
      message Reply { repeated Holder items = 3; }
      service Shop { rpc Echo(Item) returns (Reply); })";
  // The blob is built with the code's own compiler and JSON reader, so its bytes match the
  // definition sent along. `schema` has to outlive `holder`, whose type is described in the
  // schema's pool.
  auto schema = *detail::compile_definition(request.serviceDefinition);
  std::string json;
  // Forty blobs, then a value with 25 lists. On the wire each list is two messages, a Value and a
  // ListValue, so the lists take 50 levels; with the Holders around them the reply stays below the
  // 100 levels protobuf reads by default.
  for (int i = 0; i < 40; ++i) json += "{\"blob\":";
  json += "{\"value\":" + std::string(25, '[') + std::string(25, ']') + "}" + std::string(40, '}');
  auto holder = detail::message_from_json(*schema, schema->pool->FindMessageTypeByName("test.shop.Holder"), json);
  ASSERT_TRUE(holder.ok()) << holder.error();
  request.bodyJson = R"({"blob":")" + text::base64_encode((*holder)->SerializeAsString()) + R"("})";
  auto response = run(request);
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->statusCode, 0) << response->errorMessage;
  // Every level shown: 41 Holders, and the items array with 25 lists.
  const auto& shown = response->messageJson;
  // One bracket for the items array and 25 for the lists.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '['), 26) << shown;
  std::size_t holders = 0;
  // The 40 blobs written above and the one in which the server returned the bytes. Searching on
  // from at + 1 counts each of them once.
  for (auto at = shown.find("\"blob\""); at != std::string::npos; at = shown.find("\"blob\"", at + 1)) ++holders;
  EXPECT_EQ(holders, 41u);
}

TEST(Execute, CallsRunSideBySide) {
  GrpcTestServer server({.reflection = Reflection::v1alpha});
  std::vector<std::future<Result<GrpcResponse>>> calls;
  for (int i = 0; i < 12; ++i) {
    // i % 2 chooses the schema source and i % 3 the method, so the 12 calls mix six by reflection
    // with six pasted, and four Chat with eight List, all on one server.
    auto request = shop_call(server, i % 2 ? Reflection::v1alpha : Reflection::none, i % 3 ? "List" : "Chat",
                             R"({"name":"n","count":50})");
    calls.push_back(std::async(std::launch::async, [request] { return run(request); }));
  }
  for (auto& call : calls) {
    auto response = call.get();
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response->statusCode, 0) << response->errorMessage;
  }
}

TEST(Execute, AUnaryMethodWithoutAnAnswerMessage) {
  GrpcTestServer server;
  // A unary call needs exactly one message. When none comes there is nothing to show, so code 13
  // is reported in place of an empty reply that would look like a success.
  auto response = run(shop_call(server, Reflection::none, "Nothing", "{}"));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->statusCode, 13);
  EXPECT_EQ(response->status, "Internal");
  EXPECT_EQ(response->errorGrpcStatus, "Internal");
  EXPECT_EQ(response->errorMessage, "The server did not return exactly one response message");
  EXPECT_EQ(response->messageJson, "");
}

TEST(Execute, ReflectionPatchesOverFilesTheServerDoesNotServe) {
  // catalog.proto is never served: its types become placeholders. The
  // timestamp file is not served either: the built-in copy stands in.
  GrpcTestServer server({.reflection = Reflection::v1,
                         .v1 = test::shop_reflection({"test/catalog.proto", "google/protobuf/timestamp.proto"})});
  // The date goes in and comes out as RFC 3339 text. That works only if the field's type is known
  // as the real Timestamp; as a placeholder it would have no such form.
  auto response = run(shop_call(server, Reflection::v1, "Echo", R"({"name":"t","at":"2020-01-02T03:04:05Z"})"));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response->statusCode, 0) << response->errorMessage;
  EXPECT_THAT(response->messageJson, HasSubstr("\"at\": \"2020-01-02T03:04:05Z\""));
}

TEST(Execute, AServerThatNeverSuppliesAnImportRunsIntoTheDeadline) {
  // Asked for catalog.proto, the server answers with another file: the name
  // stays missing and is asked for in every pass.
  auto data = test::shop_reflection();
  // The name catalog.proto now leads to the timestamp file, so each answer is well formed but
  // never the one that was asked for.
  data.by_file["test/catalog.proto"] = data.by_file.at("google/protobuf/timestamp.proto");
  GrpcTestServer server({.reflection = Reflection::v1, .v1 = data});
  auto request = shop_call(server, Reflection::v1, "Echo", "{}");
  request.timeout_ms = 2000;  // room for the connection under load; the deadline is what ends it
  auto response = run(request);
  // The time ran out before the method was called, so this is an error; the same deadline during
  // the call gives a response with code 4.
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "gRPC reflection timed out");
}

TEST(Execute, TlsWithAndWithoutCertificateChecks) {
  GrpcTestServer server({.reflection = Reflection::v1alpha, .tls = true});
  auto request = shop_call(server, Reflection::v1alpha, "Echo", R"({"name":"secure"})");
  request.plaintext = false;
  // With the checks off, the server's certificate is accepted, and so is a server name that is not
  // its own further down.
  request.skipTlsVerification = true;
  auto accepted = run(request);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->statusCode, 0) << accepted->errorMessage;

  request.tlsServerName = "  some.other.name  ";
  auto renamed = run(request);
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(renamed->statusCode, 0) << renamed->errorMessage;

  // The only changes are that checks are on and the name is empty again. The handshake fails, and
  // that is reported as a failed connection, with no status.
  request.skipTlsVerification = false;
  request.tlsServerName = "";
  auto refused = run(request);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith("Could not connect to the gRPC target " + server.target() + ": "));

  // Plain text sent to a TLS port never becomes an HTTP/2 connection, so this is an error as well.
  request.plaintext = true;
  auto mismatched = run(request);
  ASSERT_FALSE(mismatched.ok());
}

// Reads the kernel's count for this process. substr(8) cuts off "Threads:" and stol skips the
// blanks after it, so "Threads:\t12" gives 12. Without such a line the result is -1.
long thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

TEST(Execute, ManyOpenCallsAddNoThreads) {
  constexpr int calls = 300;
  // These are declared outside the server's block because the callbacks use them by reference, on
  // other threads, until the last call has been answered, which may be after the server is gone.
  std::mutex mutex;
  std::condition_variable answered;
  int answers = 0;
  {
    GrpcTestServer server;
    // One call first, so that every thread gRPC, its server and the engine keep is there.
    ASSERT_TRUE(run(shop_call(server, Reflection::none, "Echo", "{}")).ok());
    const long before = thread_count();
    for (int i = 0; i < calls; ++i) {
      // `execute` is used directly, since `run` would block on the first Hang. The callback
      // notifies while it holds the lock, so the waiting test cannot see the last answer and
      // destroy the condition variable while it is still in use here.
      execute(shop_call(server, Reflection::none, "Hang", "{}"), [&](Result<GrpcResponse> response) {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(response.ok()) << response.error();
        ++answers;
        answered.notify_all();
      });
    }
    while (server.hanging() < calls) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The server answers Hang on its callback API, with no thread per call
    // either; gRPC's own executor, for both sides, grows to twice the cores
    // at the most.
    const long most = before + 2 * static_cast<long>(std::thread::hardware_concurrency()) + 8;
    // With four cores the bound is before + 16, far below the 300 more that one thread per call
    // would need.
    EXPECT_LE(thread_count(), most) << "before: " << before;
  }
  // The server going cancels every open call, and each is answered.
  std::unique_lock lock(mutex);
  // The predicate covers answers that came before this wait began. A call that was never answered
  // would keep the test here.
  answered.wait(lock, [&] { return answers == calls; });
}

// Debian's abseil keeps a graph of the order in which mutexes are taken and
// aborts the process when that graph cannot grow, as under an address-space
// limit; with it on, taking two mutexes in both orders would end the process.
TEST(Execute, NoLockOrderGraphIsKeptOnceGrpcRuns) {
  // One call has to run first, because the graph is switched off as part of starting gRPC.
  GrpcTestServer server;
  ASSERT_TRUE(run(shop_call(server, Reflection::none, "Echo", "{}")).ok());
  // The blocks below take the two mutexes in opposite orders. On a single thread that cannot
  // deadlock, so only a kept graph would object to it.
  absl::Mutex first;
  absl::Mutex second;
  {
    absl::MutexLock a(&first);
    absl::MutexLock b(&second);
  }
  {
    absl::MutexLock b(&second);
    absl::MutexLock a(&first);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// The first number in statm is the total size in pages; 1000 pages of 4096 bytes give 4096000.
// This is the same quantity RLIMIT_AS limits.
std::uint64_t address_space_in_use() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0;
  in >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Waits until every other thread of the process sleeps, so that nothing but
// this one takes address space while the limit is low.
void wait_until_the_other_threads_sleep() {
  // The entries in /proc/self/task are named by thread id, so this is the name of the calling
  // thread, which is running and must be left out.
  const std::string self = std::to_string(gettid());
  for (bool all_asleep = false; !all_asleep;) {
    all_asleep = true;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      if (task.path().filename() == self) continue;
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The thread's name stands in parentheses and may itself hold blanks or brackets, so the
      // last ')' is the one to look for; the state letter is two places after it. A thread that
      // ended meanwhile gives an empty line and counts as asleep.
      const auto state = line.rfind(')');
      if (state != std::string::npos && state + 2 < line.size() && line[state + 2] != 'S') all_asleep = false;
    }
    // Looks again from the start after a millisecond. There is no upper bound: a thread that never
    // sleeps would keep this going.
    if (!all_asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

#endif

// The engine starts its threads with the first call. Run in a process of its
// own, in which no call has run yet, with room for one thread's stack but
// not for the others: the call is answered, and the next call, with room
// again, starts the engine and runs.
TEST(Execute, ACallForWhichNoThreadCanStartIsAnswered) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
  auto first_calls = [] {
    // Nothing but gRPC's own idle threads runs beside the engine's start.
    GrpcRequest unreachable;
    unreachable.target = "127.0.0.1:1";
    unreachable.plaintext = true;
    // gRPC starts before the limit is set, so that its own threads already have their address
    // space and the shortage meets only the engine's threads.
    detail::start_grpc();
    wait_until_the_other_threads_sleep();
    rlimit saved{};
    getrlimit(RLIMIT_AS, &saved);
    // Only the soft limit is lowered. The hard one stays as it was, which is what allows the old
    // value to be set again without privileges.
    rlimit limited = saved;
    // 10 MiB above what is in use now: one stack of the usual 8 MiB fits, a second does not.
    limited.rlim_cur = address_space_in_use() + (10u << 20);
    setrlimit(RLIMIT_AS, &limited);
    auto refused = run(unreachable);
    // The limit is lifted before anything else, since the server and the second call need threads
    // and memory of their own.
    setrlimit(RLIMIT_AS, &saved);
    // The death test compares what the child writes to stderr, so both results are reported there
    // and not by EXPECT, whose failures in the child would not reach the parent.
    std::cerr << "first: " << (refused.ok() ? std::string("answered") : refused.error()) << "\n";
    GrpcTestServer server;
    auto answered = run(shop_call(server, Reflection::none, "Echo", "{}"));
    std::cerr << "then: " << (answered.ok() ? std::to_string(answered->statusCode) : answered.error()) << "\n";
    std::exit(0);
  };
  // In this style the child starts the test program anew and runs only this test, so no earlier
  // call has started the engine. A mere fork would inherit whatever the tests before had set up.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_calls(), testing::ExitedWithCode(0),
              "first: Internal error: no thread could be started for gRPC calls: Resource temporarily "
              "unavailable\nthen: 0\n");
#endif
}

// Calls against the raw HTTP/2 peer use the pasted Shop definition.
GrpcRequest raw_call(const test::RawHttp2Peer& peer, std::string method = "Echo") {
  // The body is empty, which for a unary method sends one empty message; the peer decides what
  // comes back.
  return shop_call(peer, Reflection::none, std::move(method), "");
}

TEST(HostilePeers, StatusCodesOutsideTheTableAreUnknown) {
  struct Case {
    std::string sent;
    int code;
    std::string status;
  };
  // Codes 0 to 16 are defined, so 16 is the last that keeps its name and 17 the first that does
  // not. 4294967295 is 2^32 - 1, which would turn into -1 in a signed 32-bit number. The message
  // and the trailers are kept even when the code is replaced.
  const Case cases[] = {{"999", 2, "Unknown"},       {"17", 2, "Unknown"},   {"4294967295", 2, "Unknown"},
                        {"2147483647", 2, "Unknown"}, {"5", 5, "NotFound"}, {"16", 16, "Unauthenticated"}};
  for (const auto& c : cases) {
    // The peer is made anew for each case and its handler uses `c` by reference, so it must not
    // outlive the loop pass.
    test::RawHttp2Peer peer([&](test::Http2Stream& stream) {
      stream.grpc_head();
      stream.trailers({{"grpc-status", c.sent}, {"grpc-message", "odd"}, {"x-kept", "yes"}});
    });
    auto response = run(raw_call(peer));
    ASSERT_TRUE(response.ok()) << c.sent << ": " << response.error();
    EXPECT_EQ(response->statusCode, c.code) << c.sent;
    EXPECT_EQ(response->status, c.status) << c.sent;
    EXPECT_EQ(response->errorGrpcStatus, c.status) << c.sent;
    EXPECT_EQ(response->errorMessage, "odd") << c.sent;
    EXPECT_EQ(header(response->trailers, "x-kept"), "yes") << c.sent;
  }
}

// gRPC's core decodes binary values as they arrive; one that is not base64
// ends the call there, before any of it reaches us.
TEST(HostilePeers, BinaryMetadataIsShownPaddedAndWhatGrpcCannotDecodeEndsTheCall) {
  struct Case {
    std::string sent;
    long long code;
    std::string shown;
  };
  // "AQI" stands for the bytes 01 02 and is shown as "AQI=", whether or not it was sent padded.
  // "_-8" belongs to the URL-safe alphabet, which gRPC does not decode, so it ends the call just
  // as "!!!" does.
  const Case cases[] = {{"AQI", 0, "AQI="}, {"AQI=", 0, "AQI="}, {"!!!", 2, "<absent>"}, {"_-8", 2, "<absent>"}};
  for (const auto& c : cases) {
    // Each value is sent once in the headers and once in the trailers, and is looked for only in
    // the list it was sent in.
    for (bool in_trailers : {false, true}) {
      test::RawHttp2Peer peer([&](test::Http2Stream& stream) {
        stream.grpc_head(in_trailers ? test::HeaderFields{} : test::HeaderFields{{"x-raw-bin", c.sent}});
        stream.data(test::grpc_message(""));
        stream.trailers(in_trailers ? test::HeaderFields{{"grpc-status", "0"}, {"x-raw-bin", c.sent}}
                                    : test::HeaderFields{{"grpc-status", "0"}});
      });
      auto response = run(raw_call(peer));
      ASSERT_TRUE(response.ok()) << response.error();
      EXPECT_EQ(response->statusCode, c.code) << c.sent << " " << in_trailers;
      EXPECT_EQ(response->errorMessage, c.code == 0 ? "" : "Stream removed") << c.sent;
      EXPECT_EQ(header(in_trailers ? response->trailers : response->metadata, "x-raw-bin"), c.shown) << c.sent;
    }
  }
}

// A genuine Reply on the wire, with nothing but its text set, so that a peer's message can be
// decoded with the pasted definition.
std::string reply_bytes(std::size_t text_size) {
  ::test::shop::Reply reply;
  reply.set_text(std::string(text_size, 'z'));
  return reply.SerializeAsString();
}

std::string field(const test::HeaderFields& fields, const std::string& name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "<absent>";
}

TEST(HostilePeers, NoCompressionIsOfferedAndWhatComesCompressedIsRefusedUnread) {
  // Written by the peer's thread and read by the test, so both take the mutex. Both variables are
  // declared before the peers, whose handlers refer to them.
  std::string offered;
  std::mutex mutex;
  // 64 MiB of response in a few KiB; nothing of it is inflated.
  const std::string bomb = test::gzip(reply_bytes(64u << 20));
  // The errors are compared in full. In the first two cases the encoding is refused by name; in
  // the last no encoding is named, so the gzip bytes are handed on unchanged and fail to decode as
  // a Reply.
  const std::pair<std::string, std::string> cases[] = {
      {"gzip", "Compression algorithm 'gzip' is disabled."},
      {"deflate", "Compression algorithm 'deflate' is disabled."},
      // Flagged as compressed under no encoding: the bytes as they are.
      {"", "Could not decode the response message as test.shop.Reply"},
  };
  for (const auto& [encoding, error] : cases) {
    // Captured by name: clang before 16 cannot capture a structured binding.
    test::RawHttp2Peer peer([&, &encoding = encoding](test::Http2Stream& stream) {
      {
        std::lock_guard lock(mutex);
        offered = field(stream.request(), "grpc-accept-encoding");
      }
      test::HeaderFields extra;
      if (!encoding.empty()) extra.push_back({"grpc-encoding", encoding});
      stream.grpc_head(extra);
      // The second argument sets the compressed flag in front of the message, also when no
      // grpc-encoding header goes with it.
      stream.data(test::grpc_message(bomb, true));
      stream.trailers({{"grpc-status", "0"}});
    });
    auto response = run(raw_call(peer));
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_NE(response->statusCode, 0) << encoding;
    EXPECT_EQ(response->errorMessage, error) << encoding;
    std::lock_guard lock(mutex);
    EXPECT_EQ(offered, "identity");
  }
}


// Response headers spread over CONTINUATION frames, one field of about 8 KB
// per frame: gRPC holds each frame to its own limit, not the block. The
// trailers come in one frame: gRPC 1.51 loses trailers whose frames arrive
// apart.
TEST(HostilePeers, HeadersAndTrailersTogetherAreBoundedWhateverTheirFrames) {
  const std::string value(8000, 'v');
  auto name = [](int i) {
    // Padding to four digits gives every name seven characters, so all fields count the same. It
    // holds for numbers up to 9999; a fifth digit would make the subtraction wrap.
    std::string digits = std::to_string(i);
    return "x-f" + std::string(4 - digits.size(), '0') + digits;
  };
  // Fields of this size as the bound counts them; `fitting` of them fit.
  const std::uint64_t per_field = name(0).size() + value.size() + 32;
  const int fitting = static_cast<int>(detail::max_received_metadata_bytes / per_field);
  struct Case {
    int in_headers;
    int in_trailers;
    bool taken;
  };
  // 129 + 1 is taken and 129 + 2 is not, although neither part passes the bound by itself: headers
  // and trailers are counted together.
  const Case cases[] = {{fitting, 0, true},
                        {fitting + 1, 0, false},
                        {fitting - 1, 1, true},
                        {fitting - 1, 2, false}};
  for (const auto& c : cases) {
    const std::string label = std::to_string(c.in_headers) + " + " + std::to_string(c.in_trailers);
    test::RawHttp2Peer peer([&](test::Http2Stream& stream) {
      const auto ends = test::Http2Stream::end_headers;
      // The first frame does not carry the end flag, so the block stays open for the CONTINUATION
      // frames; the last of them closes it, which needs in_headers to be at least 1. A send that
      // fails means the connection is gone, and the handler stops.
      if (!stream.headers_block(test::hpack({{":status", "200"}, {"content-type", "application/grpc"}}), 0)) return;
      for (int i = 0; i < c.in_headers; ++i) {
        if (!stream.continuation(test::hpack({{name(i), value}}), i + 1 == c.in_headers ? ends : 0)) return;
      }
      if (!stream.data(test::grpc_message(reply_bytes(3)))) return;
      test::HeaderFields trailers = {{"grpc-status", "0"}};
      // The numbering goes on where the headers stopped, so no name occurs twice and the last
      // field can be found by its number.
      for (int i = 0; i < c.in_trailers; ++i) trailers.emplace_back(name(c.in_headers + i), value);
      stream.trailers(trailers);
    });
    auto response = run(raw_call(peer));
    ASSERT_TRUE(response.ok()) << label << ": " << response.error();
    if (c.taken) {
      EXPECT_EQ(response->statusCode, 0) << label << ": " << response->errorMessage;
      // The exact count also shows that content-type is not listed as metadata.
      EXPECT_EQ(response->metadata.size(), static_cast<std::size_t>(c.in_headers)) << label;
      EXPECT_EQ(response->trailers.size(), static_cast<std::size_t>(c.in_trailers)) << label;
      const auto& last = c.in_trailers > 0 ? response->trailers : response->metadata;
      // Compared inside EXPECT_TRUE, so that a failure does not print two values of 8000
      // characters.
      EXPECT_TRUE(header(last, name(c.in_headers + c.in_trailers - 1)) == value) << label;
      EXPECT_THAT(response->messageJson, HasSubstr("zzz")) << label;
    } else {
      EXPECT_EQ(response->statusCode, 8) << label;
      EXPECT_EQ(response->status, "ResourceExhausted") << label;
      EXPECT_EQ(response->errorMessage,
                "The gRPC response headers and trailers passed 1048576 bytes, the most one call takes")
          << label;
      // Nothing of it is kept in the reply.
      EXPECT_TRUE(response->metadata.empty()) << label;
      EXPECT_TRUE(response->trailers.empty()) << label;
      EXPECT_TRUE(response->messageJson.empty()) << label;
    }
  }
}
}  // namespace
}  // namespace corvantis::grpc_exec
