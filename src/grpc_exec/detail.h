// Internals of gRPC execution shared by its .cpp files and its tests.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/type_resolver.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>
#include <grpcpp/support/string_ref.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc_exec/grpc_exec.h"

namespace corvantis::grpc_exec::detail {

using Clock = std::chrono::system_clock;  // the clock gRPC deadlines use
using Deadline = Clock::time_point;       // Deadline::max() means none

// now + d, saturating at "no deadline".
Deadline deadline_after(std::chrono::milliseconds d);
bool passed(Deadline deadline);

// The gRPC client's default largest response message.
inline constexpr std::uint64_t default_max_message_bytes = 4u << 20;
// maxResponseMessageMb in bytes, saturating; 0 keeps the default.
std::uint64_t max_message_bytes(std::uint64_t mebibytes);

struct Target {
  std::string host;  // a bracketed IPv6 address keeps its brackets
  std::uint16_t port = 443;
};
Result<Target> parse_target(std::string_view target);
bool is_dns_name(std::string_view name);

struct ConnectOptions {
  // The channel's receive limit; each reader also enforces its own.
  std::uint64_t max_receive_bytes = default_max_message_bytes;
};
// What a channel opened with `max_receive_bytes` tells gRPC: one byte more
// than the readers take, so that gRPC's own refusal of a response names a
// limit that a server refusing a request of ours does not.
int channel_receive_limit(std::uint64_t max_receive_bytes);
Result<std::shared_ptr<grpc::Channel>> connect_with(std::string_view target, bool plaintext, bool skip_tls_verification,
                                                    std::string_view tls_server_name, std::chrono::milliseconds timeout,
                                                    const ConnectOptions& options);

// A descriptor pool with the factory of its dynamic messages. Messages made
// here must not outlive it.
struct Schema {
  std::unique_ptr<google::protobuf::DescriptorPool> pool;
  std::unique_ptr<google::protobuf::DynamicMessageFactory> factory;
  // One resolver for every message of a call: building one per message
  // dominates long streams.
  std::unique_ptr<google::protobuf::util::TypeResolver> resolver;
  std::unique_ptr<google::protobuf::Message> make(const google::protobuf::Descriptor* type) const;
};
using SchemaPtr = std::shared_ptr<const Schema>;
inline constexpr const char* type_url_prefix = "type.googleapis.com";

// The in-memory file name of a pasted definition.
inline constexpr std::string_view definition_file_name = "corvantis_import.proto";
// Deeper nesting is refused before the source compiler sees it (it recurses).
inline constexpr int max_definition_nesting = 128;
// The compiler's time and memory grow with the source, far beyond its size,
// and resolving one name costs the square of its dotted parts; real
// sources stay far below both.
inline constexpr std::size_t max_definition_bytes = 2u << 20;
inline constexpr int max_definition_name_parts = 100;
Result<SchemaPtr> compile_definition(std::string_view text, Deadline deadline = Deadline::max());

// The twelve well-known files the source compiler carries, by file name.
std::optional<google::protobuf::FileDescriptorProto> well_known_file(std::string_view name);
bool is_well_known_name(std::string_view name);
// The name of the well-known file that defines a type (full name, no dot).
std::optional<std::string> well_known_file_defining(const std::string& full_name);

using Message = google::protobuf::Message;
using MessagePtr = std::unique_ptr<Message>;

Result<MessagePtr> message_from_json(const Schema& schema, const google::protobuf::Descriptor* type,
                                     std::string_view text);
Result<std::vector<MessagePtr>> input_messages(const Schema& schema, std::string_view body_json,
                                               const google::protobuf::MethodDescriptor& method);
// The response form: proto3 JSON, pretty with two spaces, no final newline.
Result<std::string> message_to_json(const Schema& schema, const Message& message, bool emit_default_values);
// Re-lays compact JSON text with a two-space indent.
std::string pretty_json(std::string_view compact);

using OutgoingMetadata = std::vector<std::pair<std::string, std::string>>;
Result<OutgoingMetadata> outgoing_metadata(const std::vector<HttpHeader>& metadata);
std::vector<HttpHeader> headers_from_metadata(const std::multimap<grpc::string_ref, grpc::string_ref>& metadata);

// One streaming call with raw messages; every method kind and reflection use it.
using ByteStream = grpc::ClientReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;
// `path` must outlive the stream.
std::unique_ptr<ByteStream> open_stream(grpc::Channel& channel, const std::string& path,
                                        grpc::ClientContext& context);
grpc::ByteBuffer to_byte_buffer(const std::string& bytes);
std::string to_bytes(const grpc::ByteBuffer& buffer);
// The status of a response message over the size limit, also when gRPC's
// own limit caught it first; with `channel_limit`, only a refusal naming that
// limit is gRPC's own.
grpc::Status too_large(std::uint64_t found, std::uint64_t limit);
grpc::Status size_status(const grpc::Status& status, std::uint64_t limit,
                         std::optional<int> channel_limit = std::nullopt);
// Whether the channel can take a call; the text of its state when not.
std::optional<std::string> not_ready(grpc::Channel& channel);

// Server reflection.
struct Query {
  enum class Kind { list_services, file_containing_symbol, file_by_filename };
  Kind kind = Kind::list_services;
  std::string name;
};
struct Answer {
  enum class Kind { services, files, no_answer };
  Kind kind = Kind::no_answer;
  std::vector<std::string> items;  // service names, or encoded FileDescriptorProto
};
inline constexpr std::string_view reflection_v1_path = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";
inline constexpr std::string_view reflection_v1alpha_path =
    "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo";
inline constexpr std::string_view reflection_timed_out = "gRPC reflection timed out";

// What one reflection run collects at most: servers can name imports
// without end. Far above the files of any real service and its imports.
inline constexpr std::size_t max_reflection_files = 4096;
inline constexpr std::uint64_t max_reflection_bytes = 32u << 20;

Result<Answer> reflection_query(grpc::Channel& channel, const Query& query, Deadline deadline);
Result<SchemaPtr> reflected_pool(grpc::Channel& channel, const std::vector<std::string>& services, Deadline deadline);

using FileMap = std::map<std::string, google::protobuf::FileDescriptorProto>;
Result<void> add_files(FileMap& files, const std::vector<std::string>& encoded);
std::vector<google::protobuf::FileDescriptorProto> dependency_order(FileMap files);
Result<SchemaPtr> pool_from_files(const std::vector<google::protobuf::FileDescriptorProto>& files);

// Placeholders for what reflection never supplies.
std::map<std::string, bool> type_references(const FileMap& files);  // key form → referenced as enum
void add_placeholders(FileMap& files);
// Puts right what servers that rebuild their files from packages send: no
// imports, made-up file names for well-known types, proto2 files marked
// proto3, extensions copied into the messages they extend, map entries not
// named after their fields. Returns whether anything changed; meant for a
// set the pool has refused as sent.
bool repair_files(FileMap& files);

// The executor's steps.
Result<const google::protobuf::MethodDescriptor*> find_method(const google::protobuf::DescriptorPool& pool,
                                                             std::string_view service, std::string_view method);
std::string_view method_type(const google::protobuf::MethodDescriptor& method);
Result<GrpcResponse> run_call(const GrpcRequest& request);
Result<ReflectionResponse> run_inspection(const ReflectionRequest& request);

// Runs `job` on a thread of its own, so a call's waits block no runtime worker.
void run_detached(std::function<void()> job);

}  // namespace corvantis::grpc_exec::detail
