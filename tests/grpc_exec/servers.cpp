/*
 * Runs an in-process gRPC server whose answers the tests control. The methods of the Shop service
 * go to a synchronous service; calls no registered method takes go to a generic callback service,
 * which handles v1 reflection, hanging calls and refusals through one reactor per call. The
 * reflection answers come from tables that shop_reflection fills or a test supplies. The reactors
 * refer to data owned by the server object, so its destructor ends the calls before that data
 * goes.
 */
#include "servers.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/security/server_credentials.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "grpc/reflection/v1/reflection.pb.h"
#include "grpc_exec/detail.h"
#include "support/tls.h"
#include "test/shop.grpc.pb.h"

namespace corvantis::test {
namespace {

namespace pb = google::protobuf;
using ::test::shop::Item;
using ::test::shop::Reply;

// The request steers each method. The count is the number of replies in List, a time in
// milliseconds in Slow, a size in bytes in Big and a status code in Fail.
class ShopService final : public ::test::shop::Shop::Service {
  grpc::Status Echo(grpc::ServerContext* context, const Item* item, Reply* reply) override {
    const auto& metadata = context->client_metadata();
    // The user agent gRPC sent, for the tests that ask to see it.
    if (metadata.count("x-show-user-agent") && metadata.count("user-agent")) {
      const auto& agent = metadata.find("user-agent")->second;
      context->AddTrailingMetadata("x-seen-user-agent", std::string(agent.data(), agent.size()));
    }
    for (const auto& [key, value] : metadata) {
      // Metadata keys and values are views without a closing zero, so they are copied by length.
      std::string k(key.data(), key.size());
      // Only keys with this prefix are echoed, once before and once after the reply, which leaves
      // out gRPC's own entries.
      if (k.rfind("x-", 0) != 0) continue;
      context->AddInitialMetadata(k, std::string(value.data(), value.size()));
      context->AddTrailingMetadata(k, std::string(value.data(), value.size()));
    }
    reply->set_text(item->name());
    reply->set_total(item->count());
    *reply->add_items() = *item;
    return grpc::Status::OK;
  }
  grpc::Status List(grpc::ServerContext*, const Item* item, grpc::ServerWriter<Reply>* writer) override {
    Reply reply;
    reply.set_text(item->name());
    // A count of 3 sends totals 0, 1 and 2; zero or less sends nothing.
    for (std::int64_t i = 0; i < item->count(); ++i) {
      reply.set_total(i);
      // Write returns false once the call is broken, and further replies would be pointless.
      if (!writer->Write(reply)) break;
    }
    return grpc::Status::OK;
  }
  grpc::Status ListThenFail(grpc::ServerContext* context, const Item* item, grpc::ServerWriter<Reply>* writer) override {
    // The status List returns is dropped, so the client gets all the replies first and the failure
    // after them.
    List(context, item, writer);
    context->AddTrailingMetadata("x-why", "gone");
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "the list is gone");
  }
  grpc::Status Collect(grpc::ServerContext*, grpc::ServerReader<Item>* reader, Reply* reply) override {
    Item item;
    // Items named "a" and "b" give total 2 and text "ab".
    while (reader->Read(&item)) {
      reply->set_total(reply->total() + 1);
      reply->set_text(reply->text() + item.name());
    }
    return grpc::Status::OK;
  }
  grpc::Status Chat(grpc::ServerContext*, grpc::ServerReaderWriter<Reply, Item>* stream) override {
    Item item;
    // Each item is answered before the next is read, so a client may wait for a reply between its
    // messages.
    while (stream->Read(&item)) {
      Reply reply;
      reply.set_text(item.name());
      reply.set_total(item.count());
      if (!stream->Write(reply)) break;
    }
    return grpc::Status::OK;
  }
  grpc::Status Slow(grpc::ServerContext* context, const Item* item, Reply* reply) override {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(item->count());
    // The handler occupies a server thread while it sleeps. Looking for cancellation every 5 ms
    // keeps a cancelled call from delaying shutdown for the whole time.
    while (std::chrono::steady_clock::now() < until && !context->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reply->set_text("slept");
    return grpc::Status::OK;
  }
  grpc::Status Big(grpc::ServerContext*, const Item* item, Reply* reply) override {
    reply->set_text(std::string(static_cast<std::size_t>(item->count()), 'x'));
    return grpc::Status::OK;
  }
  grpc::Status Fail(grpc::ServerContext* context, const Item* item, Reply*) override {
    context->AddTrailingMetadata("x-reason", "asked");
    // A count of 5, for example, ends the call as NOT_FOUND.
    return grpc::Status(static_cast<grpc::StatusCode>(item->count()), item->name() + item->blob());
  }
};

// One reflection v1 stream: every request answered from ReflectionData.
class ReflectionReactor : public grpc::ServerGenericBidiReactor {
 public:
  // The stream runs as a loop through callbacks: a finished read starts a write, and a finished
  // write starts the next read. One operation is pending at a time, so a single pair of buffers is
  // enough.
  explicit ReflectionReactor(const ReflectionData& data) : data_(data) { StartRead(&request_); }
  void OnReadDone(bool ok) override {
    // A failed read means that the client sends no more or that the call is broken.
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    grpc::reflection::v1::ServerReflectionRequest request;
    std::vector<grpc::Slice> slices;
    std::string bytes;
    (void)request_.Dump(&slices);
    // A message may be spread over several slices and must be joined before parsing.
    for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    request.ParseFromString(bytes);
    grpc::reflection::v1::ServerReflectionResponse response;
    auto files = [&](const std::map<std::string, std::vector<std::string>>& table, const std::string& key) {
      auto it = table.find(key);
      if (it == table.end()) {
        // An unknown key is reported inside the response, so the stream stays open for further
        // requests.
        response.mutable_error_response()->set_error_code(grpc::StatusCode::NOT_FOUND);
        return;
      }
      for (const auto& file : it->second) response.mutable_file_descriptor_response()->add_file_descriptor_proto(file);
    };
    if (request.has_list_services() && data_.list_unanswered) {
      response.mutable_error_response()->set_error_code(grpc::StatusCode::UNIMPLEMENTED);
    } else if (request.has_list_services()) {
      for (const auto& name : data_.services) response.mutable_list_services_response()->add_service()->set_name(name);
    } else if (request.has_file_containing_symbol()) {
      files(data_.by_symbol, request.file_containing_symbol());
    } else if (request.has_file_by_filename() && data_.make_file) {
      // Where make_file is set it answers every request by file name, and by_file is not
      // consulted.
      for (auto& file : data_.make_file(request.file_by_filename())) {
        response.mutable_file_descriptor_response()->add_file_descriptor_proto(std::move(file));
      }
    } else if (request.has_file_by_filename()) {
      files(data_.by_file, request.file_by_filename());
    }
    std::string out = response.SerializeAsString();
    grpc::Slice slice(out);
    // The buffer is a member because it has to live until OnWriteDone.
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWrite(&reply_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartRead(&request_);
  }
  // OnDone is the last callback, and the reactor was made with new, so it frees itself here.
  void OnDone() override { delete this; }

 private:
  const ReflectionData& data_;
  grpc::ByteBuffer request_, reply_;
};

class Refuse : public grpc::ServerGenericBidiReactor {
 public:
  // Ends the call at once with the given status, without reading a message.
  explicit Refuse(grpc::Status status) { Finish(std::move(status)); }
  void OnDone() override { delete this; }
};

// A call that stays open until it is cancelled, holding no thread meanwhile.
class Hang : public grpc::ServerGenericBidiReactor {
 public:
  // The count covers the time from creation to OnDone, so it falls only when the call is fully
  // over and not already at its cancellation.
  explicit Hang(std::atomic<int>& open) : open_(open) { ++open_; }
  void OnCancel() override { Finish(grpc::Status::CANCELLED); }
  void OnDone() override {
    --open_;
    delete this;
  }

 private:
  std::atomic<int>& open_;
};

class GenericService : public grpc::CallbackGenericService {
 public:
  // A null data pointer means that this server has no v1 reflection; such requests then end as
  // UNIMPLEMENTED.
  GenericService(const ReflectionData* data, std::atomic<int>& hanging) : data_(data), hanging_(hanging) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    if (data_ && context->method() == "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo") {
      // Streams that are refused on the next line are counted too.
      ++*data_->v1_streams;
      if (data_->v1_status != 0) return new Refuse(grpc::Status(static_cast<grpc::StatusCode>(data_->v1_status), ""));
      return new ReflectionReactor(*data_);
    }
    if (context->method() == "/test.shop.Shop/Nothing") return new Refuse(grpc::Status::OK);
    if (context->method() == "/test.shop.Shop/Hang") return new Hang(hanging_);
    return new Refuse(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
  }

 private:
  const ReflectionData* data_;
  std::atomic<int>& hanging_;
};

// Debian's reflection registers itself with every server builder; this
// option takes it out again where a server must not have it.
class WithoutReflection : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    std::erase_if(*plugins, [](const auto& plugin) { return plugin->name() == "proto_server_reflection"; });
  }
};

// Stores a file and everything it imports, each under its own name. The set of names seen keeps a
// file that is imported twice from being walked again. A withheld file is left out, but its
// imports are still stored, since the recursion comes before that test.
void add_file_and_imports(const pb::FileDescriptor* file, std::set<std::string>& seen, ReflectionData& data,
                          const std::set<std::string>& withheld) {
  if (!seen.insert(file->name()).second) return;
  for (int i = 0; i < file->dependency_count(); ++i) add_file_and_imports(file->dependency(i), seen, data, withheld);
  if (withheld.count(file->name())) return;
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  data.by_file[file->name()] = {proto.SerializeAsString()};
}

}  // namespace

// The symbol table holds the service and the top-level messages, all leading to the Shop file
// alone. Its imports are not sent along, so a client has to ask for them by name. The Shop file
// itself must not be withheld, or the lookup with at() below throws.
ReflectionData shop_reflection(const std::set<std::string>& withheld) {
  ReflectionData data;
  const auto* service = ::test::shop::Item::descriptor()->file()->FindServiceByName("Shop");
  data.services = {std::string(service->full_name()), "grpc.reflection.v1.ServerReflection"};
  std::set<std::string> seen;
  add_file_and_imports(service->file(), seen, data, withheld);
  const auto& shop_file = data.by_file.at(service->file()->name());
  data.by_symbol[service->full_name()] = shop_file;
  for (int i = 0; i < service->file()->message_type_count(); ++i) {
    data.by_symbol[service->file()->message_type(i)->full_name()] = shop_file;
  }
  return data;
}

std::string shop_source() {
  // The Shop file without its catalog import, plus a method only the generic
  // service answers, written back as source text.
  pb::FileDescriptorProto proto;
  ::test::shop::Item::descriptor()->file()->CopyTo(&proto);
  proto.clear_dependency();
  proto.add_dependency("google/protobuf/timestamp.proto");
  auto* item = proto.mutable_message_type(0);
  pb::RepeatedPtrField<pb::FieldDescriptorProto> fields;
  // With the catalog import gone, a field of a catalog type would make BuildFile fail and return
  // null.
  for (const auto& field : item->field()) {
    if (field.type_name().rfind(".test.catalog.", 0) != 0) *fields.Add() = field;
  }
  item->mutable_field()->Swap(&fields);
  for (const char* name : {"Nothing", "Hang"}) {
    auto* method = proto.mutable_service(0)->add_method();
    method->set_name(name);
    method->set_input_type(".test.shop.Item");
    method->set_output_type(".test.shop.Reply");
  }
  pb::DescriptorPool pool;
  // A pool built this way finds imports only among the files it already holds, so the timestamp
  // file goes in first.
  pool.BuildFile(*grpc_exec::detail::well_known_file("google/protobuf/timestamp.proto"));
  return pool.BuildFile(proto)->DebugString();
}

// Members are destroyed in reverse order, so the generic service goes before the data and the
// counter it refers to.
struct GrpcTestServer::Services {
  ShopService shop;
  ReflectionData data;
  std::atomic<int> hanging{0};
  std::unique_ptr<GenericService> generic;
};

GrpcTestServer::GrpcTestServer(ServerOptions options) : services_(std::make_unique<Services>()) {
  // Runs once per process and before the builder below is made, because a builder collects its
  // plugins in its constructor.
  static const bool plugin_registered = [] {
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    return true;
  }();
  (void)plugin_registered;
  services_->data = std::move(options.v1);
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (options.tls) {
    auto identity = make_self_signed("localhost");
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({identity.key_pem, identity.cert_pem});
    credentials = grpc::SslServerCredentials(ssl);
  }
  // Port 0 lets the system choose a free port. The number is written to port_ when the server
  // starts, not by this call.
  builder.AddListeningPort("127.0.0.1:0", credentials, &port_);
  builder.RegisterService(&services_->shop);
  // The plugin provides the v1alpha service, so it stays only for that choice.
  if (options.reflection != Reflection::v1alpha) builder.SetOption(std::make_unique<WithoutReflection>());
  // A v1_status other than 0 also passes the data on, so that v1 streams are refused with that
  // very status whichever reflection was chosen.
  services_->generic =
      std::make_unique<GenericService>(options.reflection == Reflection::v1 || services_->data.v1_status != 0
                                           ? &services_->data
                                           : nullptr,
                                       services_->hanging);
  // The builder takes a plain pointer and no ownership, so services_ must outlive the running
  // server.
  builder.RegisterCallbackGenericService(services_->generic.get());
  server_ = builder.BuildAndStart();
}

int GrpcTestServer::hanging() const { return services_->hanging; }

GrpcTestServer::~GrpcTestServer() {
  // Calls still in flight are cancelled at once.
  server_->Shutdown(std::chrono::system_clock::now());
  // Returns when the calls are over, after which the services they used can be destroyed.
  server_->Wait();
}

}  // namespace corvantis::test
