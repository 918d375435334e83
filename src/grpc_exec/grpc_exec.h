// gRPC execution: one call of any method kind, or one listing of a server's
// services, against a server whose schema comes from server reflection or
// from a pasted protobuf source.
//
// Every call and inspection opens its own channel and builds its own schema;
// nothing is cached between them. Failures before a call is sent are one
// sentence; everything after it is sent comes back inside a GrpcResponse.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http_exec/header.h"
#include "json/fwd.h"

namespace corvantis::grpc_exec {

// Metadata entries are the HTTP module's header record.
using http_exec::HttpHeader;

// Fields in declaration order: the order of the array form.
struct GrpcRequest {
  std::string target;
  std::string serviceName;
  std::string methodName;
  std::vector<HttpHeader> metadata;
  std::string bodyJson;
  std::uint64_t timeout_ms = 0;  // 0 means kDefaultTimeoutMs
  bool plaintext = false;
  bool skipTlsVerification = false;
  bool useReflection = false;
  std::string serviceDefinition;
  std::string tlsServerName;
  bool emitDefaultValues = false;
  std::uint64_t maxResponseMessageMb = 0;  // 0 keeps the 4 MiB default
};

struct ReflectionRequest {
  std::string target;
  std::uint64_t timeout_ms = 0;
  bool plaintext = false;
  bool skipTlsVerification = false;
  std::string tlsServerName;
};

struct GrpcResponse {
  std::int32_t statusCode = 0;
  std::string status;
  std::vector<HttpHeader> metadata;
  std::vector<HttpHeader> trailers;
  std::string messageJson;
  std::uint64_t durationMs = 0;
  std::string errorMessage;
  std::string methodType;
  std::string errorGrpcStatus;
};

struct ReflectionMethod {
  std::string serviceName;
  std::string methodName;
  std::string inputType;
  std::string outputType;
  bool clientStreaming = false;
  bool serverStreaming = false;
};

struct ReflectionResponse {
  std::string schemaName;
  std::vector<std::string> serviceNames;
  std::vector<ReflectionMethod> methods;
};

// Readers for both roads: a parsed command argument or an agent body.
Result<GrpcRequest> read_grpc_request(json::Reader& in);
Result<ReflectionRequest> read_reflection_request(json::Reader& in);

// Command replies: compact text, keys in declaration order.
void write_json(json::TextWriter& out, const GrpcResponse& response);
void write_json(json::TextWriter& out, const ReflectionResponse& response);
std::string to_json_text(const GrpcResponse& response);
std::string to_json_text(const ReflectionResponse& response);
// Agent answers: value trees, keys in ascending byte order.
nlohmann::json to_json_value(const GrpcResponse& response);
nlohmann::json to_json_value(const ReflectionResponse& response);
nlohmann::json to_json_value(const ReflectionMethod& method);

// "OK", "Canceled", … "Unauthenticated"; "Unknown" outside 0..16.
std::string_view status_name(int code);

// The executor and the inspection. `done` is called exactly once, on a
// thread of the module's own; neither blocks the caller.
void execute(GrpcRequest request, std::function<void(Result<GrpcResponse>)> done);
void inspect(ReflectionRequest request, std::function<void(Result<ReflectionResponse>)> done);

// The commands of the web interface (argument "request").
void execute_grpc(GrpcRequest request, std::function<void(Result<GrpcResponse>)> done);
void inspect_grpc_reflection(ReflectionRequest request, std::function<void(Result<ReflectionResponse>)> done);

}  // namespace corvantis::grpc_exec
