// Internals of gRPC execution shared by its .cpp files and its tests.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/type_resolver.h>
#include <grpcpp/channel.h>
#include <grpc/grpc.h>
#include <grpcpp/support/string_ref.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc_exec/grpc_exec.h"

namespace corvantis::grpc_exec {

// The time-out of a call or inspection: timeoutMs, or 30000 ms when it is 0.
std::chrono::milliseconds effective_timeout(std::uint64_t timeout_ms);

// Opens a connected channel to `target` (blocks up to `timeout`); plaintext
// HTTP/2 or TLS with ALPN "h2". Callers own the channel for one operation.
Result<std::shared_ptr<grpc::Channel>> connect(std::string_view target, bool plaintext, bool skip_tls_verification,
                                               std::string_view tls_server_name, std::chrono::milliseconds timeout);

// An error followed by its causes, joined by ": ".
std::string error_chain(const std::vector<std::string>& chain);

}  // namespace corvantis::grpc_exec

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

// gRPC's own limit on received metadata, in bytes as HPACK counts them
// (name, value and 32 per entry). gRPC 1.51 holds each HTTP/2 frame of a
// header block to it, not the block: one spread over CONTINUATION frames
// passes it whole.
inline constexpr int max_metadata_bytes = 16 * 1024;
// What one call takes in of headers and trailers together, counted the same
// way, is bounded here instead; real servers send a few KiB.
inline constexpr std::uint64_t max_received_metadata_bytes = 1u << 20;

struct ConnectOptions {
  // The channel's receive limit; each reader also enforces its own.
  std::uint64_t max_receive_bytes = default_max_message_bytes;
  std::string user_agent;  // leads the user-agent header when not empty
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
  // One resolver for every message of a call, for the converter that reads
  // and writes the flat well-known types: building one per message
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

// Where a value stands in a message, as failure sentences name it: field
// names ("[full.name]" for an extension), "[0]" elements and "[\"key\"]" map
// entries, as steps, give "list[0].memo".
std::string field_path(const std::vector<std::string>& steps);
Result<MessagePtr> message_from_json(const Schema& schema, const google::protobuf::Descriptor* type,
                                     std::string_view text);
Result<std::vector<MessagePtr>> input_messages(const Schema& schema, std::string_view body_json,
                                               const google::protobuf::MethodDescriptor& method);
// The response form: proto3 JSON, pretty with two spaces, no final newline.
// A small message can make a large text (indents deep down, defaults of
// empty elements): past `most` bytes the text is cut short there, no longer
// JSON, for the caller to refuse by its size.
Result<std::string> message_to_json(const Schema& schema, const Message& message, bool emit_default_values,
                                    std::uint64_t most = std::numeric_limits<std::uint64_t>::max());
// Re-lays compact JSON text with a two-space indent, cut short past `most` bytes.
std::string pretty_json(std::string_view compact, std::uint64_t most = std::numeric_limits<std::uint64_t>::max());

using OutgoingMetadata = std::vector<std::pair<std::string, std::string>>;
using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;  // received
Result<OutgoingMetadata> outgoing_metadata(const std::vector<HttpHeader>& metadata);
std::vector<HttpHeader> headers_from_metadata(const Metadata& metadata);
// The size of received metadata as HPACK counts it.
std::uint64_t metadata_size(const Metadata& metadata);

// The engine (engine.cpp): calls run as fibers on a fixed set of threads.
// Starts gRPC for the process, once; it stays up until the process ends.
void start_grpc();
// Runs `job` as a fiber; fails when no fiber can be made for it.
Result<void> spawn_fiber(std::function<void()> job);

// One completion that a fiber, or a plain thread, waits for; signalled once,
// from any thread. Held by shared_ptr: the signalling side keeps it alive.
class Wake : public std::enable_shared_from_this<Wake> {
 public:
  void wait();
  void signal();
  bool park(void* fiber);  // the engine's: false when already signalled

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool signalled_ = false;
  void* parked_ = nullptr;
};

// The engine's completion queue; a tag made by completion_tag runs `done`
// with the event's success on the engine's completion thread. A tag the
// core refused is dropped instead.
grpc_completion_queue* completion_queue();
void* completion_tag(std::function<void(bool)> done);
void drop_completion_tag(void* tag);
// A deadline as the core takes it, and the core channel under a C++ one.
gpr_timespec to_timespec(Deadline deadline);
grpc_channel* core_channel(grpc::Channel& channel);

// One call on gRPC's core API, driven from one fiber (or thread). The core
// hands over the status code as the server sent it, which the C++ layer
// would store in its enum whatever the number: undefined behaviour outside
// 0..16.
struct CallStatus {
  long long code = 0;  // any number the server sent
  std::string message;
  Metadata trailers;   // views into the call, valid while it lives
};
class CoreCall {
 public:
  // Starts the call: sends its metadata, and starts waiting for its status.
  static std::unique_ptr<CoreCall> start(grpc::Channel& channel, const std::string& path, Deadline deadline,
                                         const OutgoingMetadata& metadata);
  ~CoreCall();  // cancels a call still running and waits until the core lets go
  CoreCall(const CoreCall&) = delete;
  CoreCall& operator=(const CoreCall&) = delete;

  // Sends `messages`, then closes the sending side, in the background, so
  // neither side of a stream can stall the other on flow control.
  void send_all(std::vector<std::string> messages);
  // The next message; nothing at the end of the stream or when it broke.
  std::optional<std::string> receive();
  void cancel();
  // Waits for the status and for every operation still under way.
  const CallStatus& finish();
  // Waits for the response headers; empty when the call ended without any.
  Metadata headers();

 private:
  CoreCall() = default;
  // Starts a batch; `then` runs on the completion thread when it is done.
  bool run(const grpc_op* ops, std::size_t count, std::function<void(bool)> then);
  bool run_and_wait(const grpc_op* ops, std::size_t count);
  void send_next();
  void settled();

  grpc_call* call_ = nullptr;
  std::mutex mutex_;
  int pending_ = 0;  // batches the core still holds
  std::shared_ptr<Wake> idle_;
  grpc_metadata_array headers_{};
  grpc_metadata_array trailers_{};
  grpc_status_code status_code_ = GRPC_STATUS_OK;
  grpc_slice status_details_{};
  std::shared_ptr<Wake> headers_done_ = std::make_shared<Wake>();
  std::shared_ptr<Wake> status_done_ = std::make_shared<Wake>();
  std::optional<CallStatus> status_;
  std::vector<grpc_metadata> sent_metadata_;
  std::vector<std::string> outgoing_;
  std::size_t next_outgoing_ = 0;
  grpc_byte_buffer* received_ = nullptr;
};

// A status code as gRPC's C++ layer may hold it: one outside 0..16 becomes 2.
grpc::StatusCode known_code(long long code);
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

// `v1alpha_only`, kept across the queries of one operation, is set once a
// server answered v1 with Unimplemented and v1alpha otherwise; it then
// skips the v1 question.
Result<Answer> reflection_query(grpc::Channel& channel, const Query& query, Deadline deadline,
                                bool* v1alpha_only = nullptr);
Result<SchemaPtr> reflected_pool(grpc::Channel& channel, const std::vector<std::string>& services, Deadline deadline,
                                 bool* v1alpha_only = nullptr);

using FileMap = std::map<std::string, google::protobuf::FileDescriptorProto>;
Result<void> add_files(FileMap& files, const std::vector<std::string>& encoded);
std::vector<google::protobuf::FileDescriptorProto> dependency_order(FileMap files);
// With `leave_out_refused`, a file the pool refuses is left out and the
// others are built.
Result<SchemaPtr> pool_from_files(const std::vector<google::protobuf::FileDescriptorProto>& files,
                                  bool leave_out_refused = false);

// Placeholders for what reflection never supplies.
std::map<std::string, bool> type_references(const FileMap& files);  // key form → referenced as enum
void add_placeholders(FileMap& files);
// Puts right what servers that rebuild their files from packages send: no
// imports, made-up file names for well-known types, proto2 files marked
// proto3, extensions copied into the messages they extend, extensions
// declared in a message written as its fields, extension ranges that end a
// number short, map entries not named after their fields. Returns whether
// anything changed; meant for a set the pool has refused as sent.
bool repair_files(FileMap& files);
// Whether the pool is sure to refuse the set as sent: a file without imports
// uses a type that only other files define.
bool refused_as_sent(const FileMap& files);

// The executor's steps.
Result<const google::protobuf::MethodDescriptor*> find_method(const google::protobuf::DescriptorPool& pool,
                                                             std::string_view service, std::string_view method);
std::string_view method_type(const google::protobuf::MethodDescriptor& method);
Result<GrpcResponse> run_call(const GrpcRequest& request);
Result<ReflectionResponse> run_inspection(const ReflectionRequest& request);

}  // namespace corvantis::grpc_exec::detail
