// The call executor: one call of any method kind through one streaming path.
#include <climits>
#include <thread>

#include "grpc_exec/detail.h"
#include "text/unicode.h"

namespace corvantis::grpc_exec {
namespace detail {
namespace {

namespace pb = google::protobuf;

struct CallOutcome {
  std::vector<HttpHeader> headers;
  std::vector<HttpHeader> trailers;
  std::vector<MessagePtr> messages;
  std::optional<grpc::Status> status;  // absent when the call ended OK
};

constexpr std::string_view request_timed_out = "The gRPC request timed out";

// Code 1 with exactly this text is how a client reports cutting a call at
// its deadline; it is shown as the time-out.
grpc::Status normalize_timeout(grpc::Status status) {
  if (status.error_code() == grpc::StatusCode::CANCELLED && status.error_message() == "Timeout expired") {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(request_timed_out));
  }
  return status;
}

bool is_path_byte(unsigned char c) {
  return std::isalnum(c) || std::string_view("-._~!$&'()*+,;=:@/%?").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_path(std::string_view path) {
  for (unsigned char c : path) {
    if (!is_path_byte(c)) return false;
  }
  return true;
}

Result<CallOutcome> invoke(grpc::Channel& channel, const Schema& schema, const pb::MethodDescriptor& method,
                           const std::vector<MessagePtr>& messages, const OutgoingMetadata& metadata,
                           const GrpcRequest& request, int channel_limit, Deadline deadline) {
  // gRPC takes no message beyond INT_MAX bytes, whatever the request allows.
  const std::uint64_t limit = std::min<std::uint64_t>(max_message_bytes(request.maxResponseMessageMb), INT_MAX);
  if (auto reason = not_ready(channel)) return fail("The gRPC channel is not ready: " + *reason);
  const std::string path = "/" + request.serviceName + "/" + request.methodName;
  if (!is_path(path)) return fail("Invalid gRPC method path " + path);

  grpc::ClientContext context;
  if (deadline != Deadline::max()) context.set_deadline(deadline);
  for (const auto& [key, value] : metadata) {
    // The call's own deadline takes the place of a user-given one.
    if (key != "grpc-timeout") context.AddMetadata(key, value);
  }
  auto stream = open_stream(channel, path, context);
  auto send_all = [&] {
    for (const auto& message : messages) {
      if (!stream->Write(to_byte_buffer(message->SerializeAsString()))) return;
    }
    stream->WritesDone();
  };
  // Streamed requests are written beside the reads, so neither side can
  // stall the other on flow control.
  std::thread writer;
  if (method.client_streaming()) writer = std::thread(send_all);
  else send_all();

  CallOutcome outcome;
  std::optional<grpc::Status> local;
  grpc::ByteBuffer buffer;
  while (stream->Read(&buffer)) {
    if (buffer.Length() > limit) {
      local = too_large(buffer.Length(), limit);
      break;
    }
    auto message = schema.make(method.output_type());
    if (!message->ParseFromString(to_bytes(buffer))) {
      local = grpc::Status(grpc::StatusCode::INTERNAL,
                           "Could not decode the response message as " + method.output_type()->full_name());
      break;
    }
    outcome.messages.push_back(std::move(message));
  }
  if (local) context.TryCancel();
  if (writer.joinable()) writer.join();
  auto status = size_status(stream->Finish(), limit, channel_limit);

  outcome.headers = headers_from_metadata(context.GetServerInitialMetadata());
  if (local) {
    outcome.status = std::move(local);
    return outcome;
  }
  // gRPC cut the call at its deadline: shown as the time-out, with nothing that arrived.
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
      (status.error_message() == "Deadline Exceeded" || passed(deadline))) {
    CallOutcome timed_out;
    timed_out.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(request_timed_out));
    return timed_out;
  }
  outcome.trailers = headers_from_metadata(context.GetServerTrailingMetadata());
  if (!status.ok()) outcome.status = normalize_timeout(std::move(status));
  return outcome;
}

GrpcResponse build_response(const Schema& schema, CallOutcome outcome, const pb::MethodDescriptor& method,
                            bool emit_default_values,
                            std::chrono::nanoseconds elapsed) {
  GrpcResponse response;
  response.methodType = std::string(method_type(method));
  response.durationMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  response.metadata = std::move(outcome.headers);
  response.trailers = std::move(outcome.trailers);
  if (!outcome.status && !method.server_streaming() && outcome.messages.size() != 1) {
    outcome.status = grpc::Status(grpc::StatusCode::INTERNAL, "The server did not return exactly one response message");
  }
  auto failed = [&](grpc::StatusCode code, std::string message) {
    response.statusCode = static_cast<std::int32_t>(code);
    response.status = std::string(status_name(response.statusCode));
    response.errorMessage = std::move(message);
    response.errorGrpcStatus = response.status;
    return std::move(response);
  };
  if (outcome.status) {
    // Peers may send any bytes as the status text; replies carry UTF-8.
    return failed(outcome.status->error_code(), text::lossy_utf8(outcome.status->error_message()));
  }
  std::vector<std::string> formatted;
  for (const auto& message : outcome.messages) {
    auto text = message_to_json(schema, *message, emit_default_values);
    if (!text) return failed(grpc::StatusCode::INTERNAL, "Could not format the gRPC response: " + text.error());
    formatted.push_back(std::move(*text));
  }
  response.status = "OK";
  if (!method.server_streaming()) {
    response.messageJson = std::move(formatted.front());
  } else if (formatted.empty()) {
    response.messageJson = "[]";
  } else {
    response.messageJson = "[\n";
    for (std::size_t i = 0; i < formatted.size(); ++i) {
      if (i > 0) response.messageJson += ",\n";
      response.messageJson += formatted[i];
    }
    response.messageJson += "\n]";
  }
  return response;
}

}  // namespace

std::string_view method_type(const pb::MethodDescriptor& method) {
  if (method.client_streaming()) return method.server_streaming() ? "bidirectional_streaming" : "client_streaming";
  return method.server_streaming() ? "server_streaming" : "unary";
}

Result<const pb::MethodDescriptor*> find_method(const pb::DescriptorPool& pool, std::string_view service,
                                                std::string_view method) {
  const auto* descriptor = pool.FindServiceByName(std::string(service));
  if (descriptor == nullptr) return fail("gRPC service " + std::string(service) + " not found");
  for (int i = 0; i < descriptor->method_count(); ++i) {
    if (descriptor->method(i)->name() == method) return descriptor->method(i);
  }
  return fail("gRPC method " + std::string(method) + " not found on " + std::string(service));
}

Result<GrpcResponse> run_call(const GrpcRequest& request) {
  const auto timeout = effective_timeout(request.timeoutMs);
  ConnectOptions options;
  options.max_receive_bytes = std::max(max_message_bytes(request.maxResponseMessageMb), default_max_message_bytes);
  auto channel = connect_with(request.target, request.plaintext, request.skipTlsVerification, request.tlsServerName,
                              timeout, options);
  if (!channel) return std::move(channel).failure();

  Result<SchemaPtr> schema = fail("");
  if (request.useReflection) {
    const auto deadline = deadline_after(timeout);
    schema = reflected_pool(**channel, {request.serviceName}, deadline);
    if (!schema && passed(deadline)) return fail(std::string(reflection_timed_out));
  } else {
    schema = compile_definition(request.serviceDefinition, deadline_after(timeout));
  }
  if (!schema) return std::move(schema).failure();

  auto method = find_method(*(*schema)->pool, request.serviceName, request.methodName);
  if (!method) return std::move(method).failure();
  auto messages = input_messages(**schema, request.bodyJson, **method);
  if (!messages) return std::move(messages).failure();
  auto metadata = outgoing_metadata(request.metadata);
  if (!metadata) return std::move(metadata).failure();

  const auto start = std::chrono::steady_clock::now();
  auto outcome = invoke(**channel, **schema, **method, *messages, *metadata, request,
                        channel_receive_limit(options.max_receive_bytes), deadline_after(timeout));
  if (!outcome) return std::move(outcome).failure();
  return build_response(**schema, std::move(*outcome), **method, request.emitDefaultValues,
                        std::chrono::steady_clock::now() - start);
}

template <class T, class Run, class Request>
void run_in_thread(Run run, Request request, std::function<void(Result<T>)> done) {
  auto finish = std::make_shared<std::function<void(Result<T>)>>(std::move(done));
  try {
    run_detached([run, request = std::move(request), finish]() mutable {
      Result<T> result = fail("Internal error");
      try {
        result = run(request);
      } catch (const std::exception& error) {
        result = fail(std::string("Internal error: ") + error.what());
      }
      (*finish)(std::move(result));
    });
  } catch (const std::exception& error) {
    // No thread was started, so nothing else will answer.
    (*finish)(fail(std::string("Internal error: ") + error.what()));
  }
}

}  // namespace detail

void execute(GrpcRequest request, std::function<void(Result<GrpcResponse>)> done) {
  detail::run_in_thread<GrpcResponse>(&detail::run_call, std::move(request), std::move(done));
}

void execute_grpc(GrpcRequest request, std::function<void(Result<GrpcResponse>)> done) {
  execute(std::move(request), std::move(done));
}

void inspect(ReflectionRequest request, std::function<void(Result<ReflectionResponse>)> done) {
  detail::run_in_thread<ReflectionResponse>(&detail::run_inspection, std::move(request), std::move(done));
}

void inspect_grpc_reflection(ReflectionRequest request, std::function<void(Result<ReflectionResponse>)> done) {
  inspect(std::move(request), std::move(done));
}

}  // namespace corvantis::grpc_exec
