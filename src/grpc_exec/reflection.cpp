// The server-reflection client and the descriptor pool built from its answers.
#include "grpc/reflection/v1/reflection.pb.h"
#include <google/protobuf/util/type_resolver_util.h>

#include <set>

#include "grpc_exec/detail.h"
#include "text/unicode.h"

namespace corvantis::grpc_exec::detail {
namespace {

namespace pb = google::protobuf;
namespace v1 = grpc::reflection::v1;

struct CallResult {
  std::optional<Answer> answer;
  grpc::Status status;
};

Answer answer_from(const v1::ServerReflectionResponse& response) {
  Answer answer;
  if (response.has_list_services_response()) {
    answer.kind = Answer::Kind::services;
    for (const auto& service : response.list_services_response().service()) {
      answer.items.push_back(text::lossy_utf8(service.name()));
    }
  } else if (response.has_file_descriptor_response()) {
    answer.kind = Answer::Kind::files;
    for (const auto& file : response.file_descriptor_response().file_descriptor_proto()) answer.items.push_back(file);
  }
  return answer;
}

// One question on one method path; v1 and v1alpha share the wire format.
CallResult reflection_call(grpc::Channel& channel, const std::string& path, const Query& query, Deadline deadline) {
  if (auto reason = not_ready(channel)) {
    return {std::nullopt, grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: " + *reason)};
  }
  v1::ServerReflectionRequest request;
  request.set_host("");
  switch (query.kind) {
    case Query::Kind::list_services:
      request.set_list_services("");
      break;
    case Query::Kind::file_containing_symbol:
      request.set_file_containing_symbol(query.name);
      break;
    case Query::Kind::file_by_filename:
      request.set_file_by_filename(query.name);
      break;
  }
  auto call = CoreCall::start(channel, path, deadline, {});
  call->send_all({request.SerializeAsString()});
  auto received = call->receive();
  if (!received) {
    const auto& finished = call->finish();
    auto status = size_status(grpc::Status(known_code(finished.code), finished.message), default_max_message_bytes);
    if (status.ok()) return {Answer{}, status};
    return {std::nullopt, status};
  }
  // Only the first answer is read; the rest of the stream is abandoned.
  call->cancel();
  (void)call->finish();
  if (received->size() > default_max_message_bytes) {
    return {std::nullopt, too_large(received->size(), default_max_message_bytes)};
  }
  v1::ServerReflectionResponse response;
  if (!response.ParseFromString(*received)) {
    return {std::nullopt, grpc::Status(grpc::StatusCode::INTERNAL, "the reflection answer could not be decoded")};
  }
  return {answer_from(response), grpc::Status::OK};
}

}  // namespace

Result<Answer> reflection_query(grpc::Channel& channel, const Query& query, Deadline deadline, bool* v1alpha_only) {
  CallResult result;
  if (v1alpha_only == nullptr || !*v1alpha_only) {
    result = reflection_call(channel, std::string(reflection_v1_path), query, deadline);
  }
  if ((v1alpha_only != nullptr && *v1alpha_only) ||
      (!result.answer && result.status.error_code() == grpc::StatusCode::UNIMPLEMENTED)) {
    result = reflection_call(channel, std::string(reflection_v1alpha_path), query, deadline);
    // A server without v1 is asked over v1alpha alone for the rest of the operation.
    if (v1alpha_only != nullptr) *v1alpha_only = result.answer || result.status.error_code() != grpc::StatusCode::UNIMPLEMENTED;
  }
  if (result.answer) return std::move(*result.answer);
  const auto code = result.status.error_code();
  if (code == grpc::StatusCode::NOT_FOUND) return Answer{};
  if (code == grpc::StatusCode::DEADLINE_EXCEEDED && passed(deadline)) return fail(std::string(reflection_timed_out));
  return fail("gRPC reflection failed: " + text::lossy_utf8(result.status.error_message()) + " (" +
              std::string(status_name(static_cast<int>(code))) + ")");
}

Result<void> add_files(FileMap& files, const std::vector<std::string>& encoded) {
  for (const auto& bytes : encoded) {
    pb::FileDescriptorProto file;
    if (!file.ParseFromString(bytes)) {
      return fail("Invalid descriptor from gRPC reflection: the bytes are not a FileDescriptorProto");
    }
    std::string name = file.name();
    files[name] = std::move(file);
  }
  return {};
}

std::vector<pb::FileDescriptorProto> dependency_order(FileMap files) {
  std::vector<std::string> names;
  for (const auto& [name, file] : files) names.push_back(name);
  std::set<std::string> visited;
  std::vector<pb::FileDescriptorProto> out;
  // Iterative depth-first walk: import chains from a server can be long.
  struct Frame {
    pb::FileDescriptorProto file;
    int next = 0;
  };
  for (const auto& root : names) {
    std::vector<Frame> stack;
    auto enter = [&](const std::string& name) {
      if (!visited.insert(name).second) return;
      auto it = files.find(name);
      if (it == files.end()) return;
      stack.push_back({std::move(it->second), 0});
      files.erase(it);
    };
    enter(root);
    while (!stack.empty()) {
      auto& top = stack.back();
      if (top.next < top.file.dependency_size()) {
        std::string import = top.file.dependency(top.next++);
        enter(import);
      } else {
        out.push_back(std::move(top.file));
        stack.pop_back();
      }
    }
  }
  return out;
}

namespace {
class PoolErrors : public pb::DescriptorPool::ErrorCollector {
 public:
  void AddError(const std::string& filename, const std::string& element_name, const pb::Message*, ErrorLocation,
                const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += filename;
    if (!element_name.empty()) text += ": " + element_name;
    text += ": " + message;
  }
  std::string text;
};

// The deepest nesting of an option's text value; the pool parses it
// recursively. Counted over the whole text, strings and comments included,
// so nothing can hide a level.
int text_value_depth(const std::string& text) {
  int depth = 0;
  int deepest = 0;
  for (char c : text) {
    if (c == '{' || c == '<') deepest = std::max(deepest, ++depth);
    else if ((c == '}' || c == '>') && depth > 0) --depth;
  }
  return deepest;
}

// Whether any option text anywhere in `message` nests deeper than the limit.
// A decoded descriptor is itself at most 100 levels deep.
bool has_deep_option(const pb::Message& message) {
  if (const auto* option = dynamic_cast<const pb::UninterpretedOption*>(&message)) {
    return text_value_depth(option->aggregate_value()) > max_definition_nesting;
  }
  const auto* reflection = message.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (!field->is_repeated()) {
      if (has_deep_option(reflection->GetMessage(message, field))) return true;
      continue;
    }
    for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
      if (has_deep_option(reflection->GetRepeatedMessage(message, field, i))) return true;
    }
  }
  return false;
}
}  // namespace

Result<SchemaPtr> pool_from_files(const std::vector<pb::FileDescriptorProto>& files, bool leave_out_refused) {
  auto schema = std::make_shared<Schema>();
  schema->pool = std::make_unique<pb::DescriptorPool>();
  for (const auto& file : files) {
    std::string error;
    if (has_deep_option(file)) {
      error = text::lossy_utf8(file.name()) + ": an option value nests deeper than " +
              std::to_string(max_definition_nesting) + " levels";
    } else if (PoolErrors errors; schema->pool->BuildFileCollectingErrors(file, &errors) == nullptr) {
      error = text::lossy_utf8(errors.text.empty() ? "the file " + file.name() + " was not accepted" : errors.text);
    }
    // Files that import a file left out are refused in turn, as they come.
    if (!error.empty() && !leave_out_refused) return fail(std::move(error));
  }
  schema->factory = std::make_unique<pb::DynamicMessageFactory>(schema->pool.get());
  schema->resolver.reset(pb::util::NewTypeResolverForDescriptorPool(type_url_prefix, schema->pool.get()));
  return SchemaPtr(std::move(schema));
}

Result<SchemaPtr> reflected_pool(grpc::Channel& channel, const std::vector<std::string>& services, Deadline deadline,
                                 bool* v1alpha_only) {
  FileMap files;
  std::uint64_t received = 0;
  bool own_v1alpha_only = false;
  if (v1alpha_only == nullptr) v1alpha_only = &own_v1alpha_only;
  auto ask = [&](Query::Kind kind, std::string name) -> Result<Answer> {
    if (passed(deadline)) return fail(std::string(reflection_timed_out));
    return reflection_query(channel, Query{kind, std::move(name)}, deadline, v1alpha_only);
  };
  // Every answer counts towards the run's bounds, also one that only
  // replaces files already held.
  auto store = [&](const Answer& answer) -> Result<void> {
    for (const auto& file : answer.items) received += file.size();
    if (received > max_reflection_bytes) {
      return fail("gRPC reflection failed: the server's descriptors run to more than " +
                  std::to_string(max_reflection_bytes >> 20) + " MiB");
    }
    CORVANTIS_TRY(add_files(files, answer.items));
    if (files.size() > max_reflection_files) {
      return fail("gRPC reflection failed: the server's descriptors run to more than " +
                  std::to_string(max_reflection_files) + " files");
    }
    return {};
  };
  for (const auto& service : services) {
    auto answer = ask(Query::Kind::file_containing_symbol, service);
    if (!answer) return std::move(answer).failure();
    if (answer->kind == Answer::Kind::files) CORVANTIS_TRY(store(*answer));
  }
  std::set<std::string> tried;
  for (;;) {
    std::vector<std::string> missing_files;
    for (const auto& [name, file] : files) {
      for (const auto& import : file.dependency()) {
        if (!files.count(import) && !tried.count(import)) missing_files.push_back(import);
      }
    }
    std::vector<std::string> missing_types;
    for (const auto& [full_name, is_enum] : type_references(files)) {
      if (!tried.count(full_name)) missing_types.push_back(full_name);
    }
    if (missing_files.empty() && missing_types.empty()) break;
    for (const auto& name : missing_files) {
      // Several files may import the same one: it is asked for once.
      if (files.count(name) || tried.count(name)) continue;
      auto answer = ask(Query::Kind::file_by_filename, name);
      if (!answer) return std::move(answer).failure();
      if (answer->kind == Answer::Kind::files && !answer->items.empty()) {
        CORVANTIS_TRY(store(*answer));
      } else if (auto builtin = well_known_file(name)) {
        files[name] = std::move(*builtin);
      } else {
        tried.insert(name);
      }
    }
    for (const auto& full_name : missing_types) {
      std::string_view symbol = full_name;
      while (!symbol.empty() && symbol.front() == '.') symbol.remove_prefix(1);
      auto answer = ask(Query::Kind::file_containing_symbol, std::string(symbol));
      if (!answer) return std::move(answer).failure();
      if (answer->kind == Answer::Kind::files && !answer->items.empty()) CORVANTIS_TRY(store(*answer));
      tried.insert(full_name);
    }
  }
  // A set the pool takes as sent is used as sent; only a refused one is
  // repaired and tried once more. A set that is sure to be refused goes
  // straight to the repair.
  auto repaired = [](FileMap set) -> std::optional<Result<SchemaPtr>> {
    if (!repair_files(set)) return std::nullopt;
    add_placeholders(set);
    return pool_from_files(dependency_order(std::move(set)));
  };
  const bool sure_refused = refused_as_sent(files);
  if (sure_refused) {
    if (auto schema = repaired(files); schema && *schema) return std::move(*schema);
  }
  FileMap as_sent = files;
  add_placeholders(files);
  auto schema = pool_from_files(dependency_order(std::move(files)));
  if (schema) return schema;
  const std::string refused = "Invalid descriptors from gRPC reflection: " + schema.error();
  if (!sure_refused) {
    if (auto second = repaired(as_sent); second && *second) return std::move(*second);
  }
  // A file that no repair mends does not hide the services of the others:
  // it is left out, with the files that import it, as long as one of the
  // services asked for remains.
  repair_files(as_sent);
  add_placeholders(as_sent);
  auto partial = pool_from_files(dependency_order(std::move(as_sent)), true);
  for (const auto& service : services) {
    if (partial && (*partial)->pool->FindServiceByName(service) != nullptr) return partial;
  }
  return fail(refused);
}

}  // namespace corvantis::grpc_exec::detail
