// The call executor: one call of any method kind through one streaming path.
#include <climits>

#include "grpc_exec/detail.h"
#include "text/ascii.h"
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
  return text::ascii::is_alnum(c) || std::string_view("-._~!$&'()*+,;=:@/%?").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_path(std::string_view path) {
  for (unsigned char c : path) {
    if (!is_path_byte(c)) return false;
  }
  return true;
}

// gRPC takes no message beyond INT_MAX bytes, whatever the request allows.
std::uint64_t response_message_limit(std::uint64_t mebibytes) {
  return std::min<std::uint64_t>(max_message_bytes(mebibytes), INT_MAX);
}

// What one call keeps of its response: the messages as protobuf holds them
// in memory. Like the HTTP body cap it keeps a server from growing the
// process without end; a raised message limit raises it too, so that one
// message at the limit always fits.
constexpr std::uint64_t max_collected_bytes = 20u << 20;
std::uint64_t collect_limit(std::uint64_t message_limit) { return std::max(max_collected_bytes, 4 * message_limit); }
// The JSON of those messages, which pretty printing and emitted defaults make
// larger than the messages themselves.
std::uint64_t json_limit(std::uint64_t message_limit) { return 4 * collect_limit(message_limit); }

grpc::Status collected_too_much(std::uint64_t limit) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "The gRPC response passed " + std::to_string(limit) +
                          " bytes, the most one call collects; the call was stopped");
}

grpc::Status took_too_much_metadata() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "The gRPC response headers and trailers passed " + std::to_string(max_received_metadata_bytes) +
                          " bytes, the most one call takes");
}

Result<CallOutcome> invoke(grpc::Channel& channel, const Schema& schema, const pb::MethodDescriptor& method,
                           const std::vector<MessagePtr>& messages, const OutgoingMetadata& metadata,
                           const GrpcRequest& request, int channel_limit, Deadline deadline) {
  const std::uint64_t limit = response_message_limit(request.maxResponseMessageMb);
  if (auto reason = not_ready(channel)) return fail("The gRPC channel is not ready: " + *reason);
  const std::string path = "/" + request.serviceName + "/" + request.methodName;
  if (!is_path(path)) return fail("Invalid gRPC method path " + path);

  OutgoingMetadata sent;
  for (const auto& entry : metadata) {
    // The call's own deadline takes the place of a user-given one; the user
    // agent went to the channel, which writes that header itself.
    if (entry.first != "grpc-timeout" && entry.first != "user-agent") sent.push_back(entry);
  }
  std::vector<std::string> requests;
  for (const auto& message : messages) requests.push_back(message->SerializeAsString());

  auto call = CoreCall::start(channel, path, deadline, sent);
  call->send_all(std::move(requests));

  CallOutcome outcome;
  std::optional<grpc::Status> local;
  // The headers come before any message: headers past the bound stop the
  // call before it collects anything.
  const Metadata headers = call->headers();
  std::uint64_t metadata_bytes = metadata_size(headers);
  if (metadata_bytes > max_received_metadata_bytes) local = took_too_much_metadata();
  std::uint64_t collected = 0;
  while (!local) {
    auto received = call->receive();
    if (!received) break;
    if (received->size() > limit) {
      local = too_large(received->size(), limit);
      break;
    }
    auto message = schema.make(method.output_type());
    if (!message->ParseFromString(*received)) {
      local = grpc::Status(grpc::StatusCode::INTERNAL,
                           "Could not decode the response message as " + method.output_type()->full_name());
      break;
    }
    collected += message->SpaceUsedLong();
    if (collected > collect_limit(limit)) {
      local = collected_too_much(collect_limit(limit));
      break;
    }
    outcome.messages.push_back(std::move(message));
  }
  if (local) call->cancel();
  const CallStatus& status = call->finish();
  metadata_bytes += metadata_size(status.trailers);
  if (metadata_bytes > max_received_metadata_bytes) {
    // None of it is kept.
    CallOutcome refused;
    refused.status = took_too_much_metadata();
    return refused;
  }

  outcome.headers = headers_from_metadata(headers);
  if (local) {
    outcome.status = std::move(local);
    return outcome;
  }
  // Only our own deadline passing is the time-out, shown with nothing that
  // arrived; a server's own code 4 is its status like any other.
  if (status.code == static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED) && passed(deadline)) {
    CallOutcome timed_out;
    timed_out.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(request_timed_out));
    return timed_out;
  }
  outcome.trailers = headers_from_metadata(status.trailers);
  if (status.code != 0) {
    auto known = size_status(grpc::Status(known_code(status.code), status.message), limit, channel_limit);
    outcome.status = normalize_timeout(std::move(known));
  }
  return outcome;
}

GrpcResponse build_response(const Schema& schema, CallOutcome outcome, const pb::MethodDescriptor& method,
                            bool emit_default_values, std::uint64_t max_response_mb,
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
  const std::uint64_t most = json_limit(response_message_limit(max_response_mb));
  const bool as_array = method.server_streaming();
  std::string json = as_array ? "[" : "";
  for (std::size_t i = 0; i < outcome.messages.size(); ++i) {
    auto text = message_to_json(schema, *outcome.messages[i], emit_default_values, most - json.size());
    if (!text) return failed(grpc::StatusCode::INTERNAL, "Could not format the gRPC response: " + text.error());
    if (as_array) json += i == 0 ? "\n" : ",\n";
    json += *text;
    // Freed as it is shown: the messages and their JSON are never both whole.
    outcome.messages[i].reset();
    if (json.size() > most) {
      return failed(grpc::StatusCode::RESOURCE_EXHAUSTED,
                    "The gRPC response passed " + std::to_string(most) + " bytes as JSON, the most one call shows");
    }
  }
  if (as_array) json += outcome.messages.empty() ? "]" : "\n]";
  response.status = "OK";
  response.messageJson = std::move(json);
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

// The value of the request's first user-agent entry; empty when it has none.
std::string requested_user_agent(const std::vector<HttpHeader>& metadata) {
  for (const auto& entry : metadata) {
    if (text::ascii::iequals(text::trim(entry.name), "user-agent")) return entry.value;
  }
  return {};
}

Result<GrpcResponse> run_call(const GrpcRequest& request) {
  const auto timeout = effective_timeout(request.timeout_ms);
  ConnectOptions options;
  options.max_receive_bytes = std::max(max_message_bytes(request.maxResponseMessageMb), default_max_message_bytes);
  options.user_agent = requested_user_agent(request.metadata);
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
                        request.maxResponseMessageMb, std::chrono::steady_clock::now() - start);
}

// Runs the operation as a fiber of the engine; a call that cannot be given
// one is answered at once, and the process goes on.
template <class T, class Run, class Request>
void run_on_engine(Run run, Request request, std::function<void(Result<T>)> done) {
  std::shared_ptr<std::function<void(Result<T>)>> finish;
  Result<void> started = fail("Internal error: no memory for the call");
  try {
    finish = std::make_shared<std::function<void(Result<T>)>>(std::move(done));
    started = spawn_fiber([run, request = std::move(request), finish]() mutable {
      Result<T> result = fail("Internal error");
      try {
        result = run(request);
      } catch (const std::exception& error) {
        result = fail(std::string("Internal error: ") + error.what());
      } catch (...) {
      }
      try {
        (*finish)(std::move(result));
      } catch (...) {
        // A caller's own failure must not unwind out of the fiber.
      }
    });
  } catch (const std::system_error& error) {
    started = fail(std::string("Internal error: no thread could be started for gRPC calls: ") + error.what());
  } catch (const std::exception&) {
    // No memory for the call's own state: it is answered here.
  }
  if (started) return;
  try {
    if (finish) (*finish)(std::move(started).failure());
    else if (done) done(std::move(started).failure());
  } catch (...) {
  }
}

}  // namespace detail

void execute(GrpcRequest request, std::function<void(Result<GrpcResponse>)> done) {
  detail::run_on_engine<GrpcResponse>(&detail::run_call, std::move(request), std::move(done));
}

void execute_grpc(GrpcRequest request, std::function<void(Result<GrpcResponse>)> done) {
  execute(std::move(request), std::move(done));
}

void inspect(ReflectionRequest request, std::function<void(Result<ReflectionResponse>)> done) {
  detail::run_on_engine<ReflectionResponse>(&detail::run_inspection, std::move(request), std::move(done));
}

void inspect_grpc_reflection(ReflectionRequest request, std::function<void(Result<ReflectionResponse>)> done) {
  inspect(std::move(request), std::move(done));
}

}  // namespace corvantis::grpc_exec
