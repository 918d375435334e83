// Lists a server's services and methods through its reflection service.
#include "grpc_exec/detail.h"

namespace corvantis::grpc_exec::detail {

Result<ReflectionResponse> run_inspection(const ReflectionRequest& request) {
  const auto timeout = effective_timeout(request.timeout_ms);
  const auto deadline = deadline_after(timeout);
  // Whatever fails once the deadline has passed failed because of it.
  auto failed = [&](std::string message) {
    return fail(passed(deadline) ? std::string(reflection_timed_out) : std::move(message));
  };
  auto channel = connect(request.target, request.plaintext, request.skipTlsVerification, request.tlsServerName,
                         timeout);
  if (!channel) return failed(std::move(channel).error());
  bool v1alpha_only = false;
  auto listing = reflection_query(**channel, Query{Query::Kind::list_services, {}}, deadline, &v1alpha_only);
  if (!listing) return failed(std::move(listing).error());
  if (listing->kind != Answer::Kind::services) return fail("gRPC reflection did not return a service list");

  ReflectionResponse response;
  response.schemaName = request.target;
  for (auto& name : listing->items) {
    if (!name.starts_with("grpc.reflection.")) response.serviceNames.push_back(name);
  }
  auto schema = reflected_pool(**channel, response.serviceNames, deadline, &v1alpha_only);
  if (!schema) return failed(std::move(schema).error());
  for (const auto& name : response.serviceNames) {
    const auto* service = (*schema)->pool->FindServiceByName(name);
    if (service == nullptr) continue;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      response.methods.push_back({name, method->name(), method->input_type()->full_name(),
                                  method->output_type()->full_name(), method->client_streaming(),
                                  method->server_streaming()});
    }
  }
  return response;
}

}  // namespace corvantis::grpc_exec::detail
