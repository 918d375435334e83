/*
 * Checks how requests are read from JSON, how responses are written to it, and the names of the
 * gRPC status codes. A request can arrive as text or as a parsed value; both ways end in the same
 * read function, and the shared cases run through both so that they accept and refuse alike.
 * Responses are likewise written as text and as a value, and the two differ in key order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grpc_exec/grpc_exec.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvantis::grpc_exec {
namespace {

using testing::HasSubstr;

// Both roads: the agent's body text and the command's parsed value.
Result<GrpcRequest> from_text(std::string_view text) {
  return json::from_text<GrpcRequest>(text, &read_grpc_request);
}
// The text is parsed first, and nlohmann::json::parse throws on malformed input, so the cases used
// here must be valid JSON.
Result<GrpcRequest> from_value(std::string_view text) {
  return json::from_value<GrpcRequest>(nlohmann::json::parse(text), &read_grpc_request);
}

TEST(GrpcRequestReader, BothRoadsAcceptTheSameShapes) {
  // The timeout is the largest 64-bit value, which a detour through a double would alter.
  // "TimeoutMs" differs from the real key in case only and must be ignored like "extra", whose
  // nested value has to be skipped whole.
  const char* full = R"({"target":"t","serviceName":"s","methodName":"m","metadata":[{"name":"a","value":"b"},["c","d"]],
      "bodyJson":"{}","timeoutMs":18446744073709551615,"plaintext":true,"skipTlsVerification":true,
      "useReflection":true,"serviceDefinition":"d","tlsServerName":"n","emitDefaultValues":true,
      "maxResponseMessageMb":7,"TimeoutMs":5,"extra":{"nested":[1,{"x":null}]}})";
  // The array form gives the thirteen fields by position. Metadata entries may be objects or pairs
  // in either form.
  const char* as_array = R"(["t","s","m",[{"name":"a","value":"b"},["c","d"]],"{}",18446744073709551615,true,true,
      true,"d","n",true,7])";
  for (auto* read : {&from_text, &from_value}) {
    for (const char* text : {full, as_array}) {
      auto r = read(text);
      ASSERT_TRUE(r.ok()) << text << ": " << r.error();
      EXPECT_EQ(r->target, "t");
      EXPECT_EQ(r->serviceName, "s");
      EXPECT_EQ(r->methodName, "m");
      ASSERT_EQ(r->metadata.size(), 2u);
      EXPECT_EQ(r->metadata[1].name, "c");
      EXPECT_EQ(r->metadata[1].value, "d");
      EXPECT_EQ(r->bodyJson, "{}");
      EXPECT_EQ(r->timeout_ms, UINT64_MAX);
      EXPECT_TRUE(r->plaintext && r->skipTlsVerification && r->useReflection && r->emitDefaultValues);
      EXPECT_EQ(r->serviceDefinition, "d");
      EXPECT_EQ(r->tlsServerName, "n");
      EXPECT_EQ(r->maxResponseMessageMb, 7u);
    }
    // Every field may be absent, in the array as in the object, and then keeps its default.
    for (const char* empty : {"{}", "[]", R"({"TimeoutMs":9})"}) {
      auto r = read(empty);
      ASSERT_TRUE(r.ok()) << empty;
      EXPECT_EQ(r->target, "");
      EXPECT_TRUE(r->metadata.empty());
      EXPECT_EQ(r->timeout_ms, 0u);
      EXPECT_FALSE(r->plaintext || r->skipTlsVerification || r->useReflection || r->emitDefaultValues);
    }
  }
}

TEST(GrpcRequestReader, RefusedShapes) {
  struct Case {
    const char* text;
    const char* error;  // part of the reader's text
  };
  // -1 is an integer outside the range, hence "invalid value". 18446744073709551616 is one more
  // than the largest 64-bit value and is treated like the fraction 1.5, hence "invalid type". The
  // last case has a fourteenth element, which no field takes.
  const Case cases[] = {
      {R"("target")", "struct GrpcRequest"},
      {"5", "struct GrpcRequest"},
      {"null", "struct GrpcRequest"},
      {R"({"timeoutMs":null})", "u64"},
      {R"({"timeoutMs":-1})", "invalid value"},
      {R"({"timeoutMs":1.5})", "invalid type"},
      {R"({"timeoutMs":18446744073709551616})", "invalid type"},
      {R"({"maxResponseMessageMb":"1"})", "u64"},
      {R"({"plaintext":"true"})", "a boolean"},
      {R"({"target":null})", "a string"},
      {R"({"metadata":{}})", "a sequence"},
      {R"({"metadata":[{"name":"a"}]})", "value"},
      {R"(["t","s","m",[],"{}",0,false,false,false,"","",false,0,"extra"])", ""},  // wording differs by road
  };
  for (auto* read : {&from_text, &from_value}) {
    for (const auto& c : cases) {
      auto r = read(c.text);
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.text;
    }
  }
  // Only the text reader can see a repeated key; a parsed object holds each key once.
  auto twice = from_text(R"({"target":"a","target":"a"})");
  ASSERT_FALSE(twice.ok());
  EXPECT_THAT(twice.error(), HasSubstr("duplicate field `target`"));
}

TEST(ReflectionRequestReader, ArrayAndObjectForms) {
  // The array may stop early: one element sets the target and the other four fields keep their
  // defaults.
  auto one = json::from_text<ReflectionRequest>(R"(["host:1"])", &read_reflection_request);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->target, "host:1");
  EXPECT_EQ(one->timeout_ms, 0u);
  EXPECT_FALSE(one->plaintext || one->skipTlsVerification);
  EXPECT_EQ(one->tlsServerName, "");
  auto all = json::from_value<ReflectionRequest>(
      nlohmann::json::parse(R"({"target":"x","timeoutMs":5,"plaintext":true,"skipTlsVerification":true,"tlsServerName":"n"})"),
      &read_reflection_request);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->timeout_ms, 5u);
  EXPECT_EQ(all->tlsServerName, "n");
  // A sixth element has no field to go to, so the whole array is refused.
  auto long_array = json::from_text<ReflectionRequest>(R"(["x",0,false,false,"",1])", &read_reflection_request);
  EXPECT_FALSE(long_array.ok());
  auto wrong = json::from_text<ReflectionRequest>("true", &read_reflection_request);
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error(), HasSubstr("struct ReflectionRequest"));
}

TEST(ResponseWriters, TextInDeclarationOrderValuesInKeyOrder) {
  GrpcResponse ok;
  ok.status = "OK";
  ok.metadata = {{"x-a", "1"}};
  // The message is JSON carried inside a string, so its quotes, backslashes and newlines are
  // escaped a second time in the output and not embedded as an object.
  ok.messageJson = "{\n  \"a\": \"\\\"q\\\"\"\n}";
  ok.durationMs = 12;
  ok.methodType = "unary";
  EXPECT_EQ(to_json_text(ok),
            R"({"statusCode":0,"status":"OK","metadata":[{"name":"x-a","value":"1"}],"trailers":[],)"
            R"("messageJson":"{\n  \"a\": \"\\\"q\\\"\"\n}","durationMs":12,"errorMessage":"","methodType":"unary",)"
            R"("errorGrpcStatus":""})");
  EXPECT_EQ(json::to_text(to_json_value(ok)),
            R"({"durationMs":12,"errorGrpcStatus":"","errorMessage":"","messageJson":"{\n  \"a\": \"\\\"q\\\"\"\n}",)"
            R"("metadata":[{"name":"x-a","value":"1"}],"methodType":"unary","status":"OK","statusCode":0,"trailers":[]})");

  // The two flags differ, so that swapping client and server streaming would show.
  ReflectionResponse listing{"t", {"a.S"}, {{"a.S", "M", "a.In", "a.Out", true, false}}};
  EXPECT_EQ(to_json_text(listing),
            R"({"schemaName":"t","serviceNames":["a.S"],"methods":[{"serviceName":"a.S","methodName":"M",)"
            R"("inputType":"a.In","outputType":"a.Out","clientStreaming":true,"serverStreaming":false}]})");
  EXPECT_EQ(json::to_text(to_json_value(listing)),
            R"({"methods":[{"clientStreaming":true,"inputType":"a.In","methodName":"M","outputType":"a.Out",)"
            R"("serverStreaming":false,"serviceName":"a.S"}],"schemaName":"t","serviceNames":["a.S"]})");
  // Empty lists are written as [] and not left out.
  EXPECT_EQ(json::to_text(to_json_value(ReflectionResponse{})), R"({"methods":[],"schemaName":"","serviceNames":[]})");
}

TEST(StatusNames, TheTable) {
  const char* names[] = {"OK",        "Canceled",   "Unknown",       "InvalidArgument",  "DeadlineExceeded",
                         "NotFound",  "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
                         "Aborted",   "OutOfRange", "Unimplemented", "Internal",         "Unavailable",
                         "DataLoss",  "Unauthenticated"};
  // The position in the array is the code, from 0 to 16. Numbers outside that range get the same
  // name as code 2.
  for (int code = 0; code <= 16; ++code) EXPECT_EQ(status_name(code), names[code]);
  EXPECT_EQ(status_name(17), "Unknown");
  EXPECT_EQ(status_name(-1), "Unknown");
}

}  // namespace
}  // namespace corvantis::grpc_exec
