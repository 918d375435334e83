// The request and result records, their readers and their two written forms.
#include <array>
#include <nlohmann/json.hpp>

#include "grpc_exec/grpc_exec.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvantis::grpc_exec {
namespace {

Result<void> read_metadata(json::Reader& in, GrpcRequest& record) {
  auto list = http_exec::read_header_list(in);
  if (!list) return std::move(list).failure();
  record.metadata = std::move(*list);
  return {};
}

using G = GrpcRequest;
constexpr std::array<json::Field<G>, 13> grpc_request_fields{{
    {"target", &json::member<&G::target>},
    {"serviceName", &json::member<&G::serviceName>},
    {"methodName", &json::member<&G::methodName>},
    {"metadata", &read_metadata},
    {"bodyJson", &json::member<&G::bodyJson>},
    {"timeoutMs", &json::member<&G::timeout_ms>},
    {"plaintext", &json::member<&G::plaintext>},
    {"skipTlsVerification", &json::member<&G::skipTlsVerification>},
    {"useReflection", &json::member<&G::useReflection>},
    {"serviceDefinition", &json::member<&G::serviceDefinition>},
    {"tlsServerName", &json::member<&G::tlsServerName>},
    {"emitDefaultValues", &json::member<&G::emitDefaultValues>},
    {"maxResponseMessageMb", &json::member<&G::maxResponseMessageMb>},
}};
constexpr json::RecordSpec<G> grpc_request_spec{"GrpcRequest", grpc_request_fields};

using R = ReflectionRequest;
constexpr std::array<json::Field<R>, 5> reflection_request_fields{{
    {"target", &json::member<&R::target>},
    {"timeoutMs", &json::member<&R::timeout_ms>},
    {"plaintext", &json::member<&R::plaintext>},
    {"skipTlsVerification", &json::member<&R::skipTlsVerification>},
    {"tlsServerName", &json::member<&R::tlsServerName>},
}};
constexpr json::RecordSpec<R> reflection_request_spec{"ReflectionRequest", reflection_request_fields};

constexpr std::array<std::string_view, 17> status_names{
    "OK",       "Canceled",   "Unknown",           "InvalidArgument",    "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
    "OutOfRange", "Unimplemented", "Internal",           "Unavailable",      "DataLoss",
    "Unauthenticated",
};

void write_method(json::TextWriter& out, const ReflectionMethod& method) {
  out.begin_object();
  out.key("serviceName").string(method.serviceName);
  out.key("methodName").string(method.methodName);
  out.key("inputType").string(method.inputType);
  out.key("outputType").string(method.outputType);
  out.key("clientStreaming").boolean(method.clientStreaming);
  out.key("serverStreaming").boolean(method.serverStreaming);
  out.end_object();
}

}  // namespace

Result<GrpcRequest> read_grpc_request(json::Reader& in) { return json::read_record(in, grpc_request_spec); }

Result<ReflectionRequest> read_reflection_request(json::Reader& in) {
  return json::read_record(in, reflection_request_spec);
}

std::string_view status_name(int code) {
  if (code < 0 || code >= static_cast<int>(status_names.size())) return "Unknown";
  return status_names[static_cast<std::size_t>(code)];
}

void write_json(json::TextWriter& out, const GrpcResponse& response) {
  out.begin_object();
  out.key("statusCode").number(static_cast<std::int64_t>(response.statusCode));
  out.key("status").string(response.status);
  out.key("metadata");
  http_exec::write_header_list(out, response.metadata);
  out.key("trailers");
  http_exec::write_header_list(out, response.trailers);
  out.key("messageJson").string(response.messageJson);
  out.key("durationMs").number(response.durationMs);
  out.key("errorMessage").string(response.errorMessage);
  out.key("methodType").string(response.methodType);
  out.key("errorGrpcStatus").string(response.errorGrpcStatus);
  out.end_object();
}

void write_json(json::TextWriter& out, const ReflectionResponse& response) {
  out.begin_object();
  out.key("schemaName").string(response.schemaName);
  out.key("serviceNames").begin_array();
  for (const auto& name : response.serviceNames) out.string(name);
  out.end_array();
  out.key("methods").begin_array();
  for (const auto& method : response.methods) write_method(out, method);
  out.end_array();
  out.end_object();
}

std::string to_json_text(const GrpcResponse& response) {
  json::TextWriter out;
  write_json(out, response);
  return out.take();
}

std::string to_json_text(const ReflectionResponse& response) {
  json::TextWriter out;
  write_json(out, response);
  return out.take();
}

nlohmann::json to_json_value(const GrpcResponse& response) {
  return nlohmann::json{
      {"statusCode", response.statusCode},
      {"status", response.status},
      {"metadata", http_exec::to_json_value(response.metadata)},
      {"trailers", http_exec::to_json_value(response.trailers)},
      {"messageJson", response.messageJson},
      {"durationMs", response.durationMs},
      {"errorMessage", response.errorMessage},
      {"methodType", response.methodType},
      {"errorGrpcStatus", response.errorGrpcStatus},
  };
}

nlohmann::json to_json_value(const ReflectionMethod& method) {
  return nlohmann::json{
      {"serviceName", method.serviceName},       {"methodName", method.methodName},
      {"inputType", method.inputType},           {"outputType", method.outputType},
      {"clientStreaming", method.clientStreaming}, {"serverStreaming", method.serverStreaming},
  };
}

nlohmann::json to_json_value(const ReflectionResponse& response) {
  auto methods = nlohmann::json::array();
  for (const auto& method : response.methods) methods.push_back(to_json_value(method));
  return nlohmann::json{
      {"schemaName", response.schemaName},
      {"serviceNames", response.serviceNames},
      {"methods", std::move(methods)},
  };
}

}  // namespace corvantis::grpc_exec
