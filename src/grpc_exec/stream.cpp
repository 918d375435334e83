// The raw streaming call that serves every method kind and reflection.
#include <grpcpp/impl/rpc_method.h>

#include <algorithm>
#include <climits>

#include "grpc_exec/detail.h"

namespace corvantis::grpc_exec::detail {

std::unique_ptr<ByteStream> open_stream(grpc::Channel& channel, const std::string& path,
                                        grpc::ClientContext& context) {
  grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::BIDI_STREAMING);
  return std::unique_ptr<ByteStream>(
      grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(&channel, method,
                                                                                             &context));
}

grpc::ByteBuffer to_byte_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

std::string to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  bytes.reserve(buffer.Length());
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

grpc::Status too_large(std::uint64_t found, std::uint64_t limit) {
  return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "Error, decoded message length too large: found " +
                                                          std::to_string(found) + " bytes, the limit is: " +
                                                          std::to_string(limit) + " bytes");
}

int channel_receive_limit(std::uint64_t max_receive_bytes) {
  return static_cast<int>(std::min<std::uint64_t>(max_receive_bytes, INT_MAX - 1) + 1);
}

grpc::Status size_status(const grpc::Status& status, std::uint64_t limit, std::optional<int> channel_limit) {
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return status;
  // gRPC's own text: "Received message larger than max (FOUND vs. LIMIT)".
  constexpr std::string_view lead = "Received message larger than max (";
  constexpr std::string_view between = " vs. ";
  const std::string& message = status.error_message();
  auto at = message.find(lead);
  if (at == std::string::npos) return status;
  auto number = [&](std::size_t& i) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    const auto start = i;
    for (; i < message.size() && message[i] >= '0' && message[i] <= '9' && i - start < 19; ++i) {
      value = value * 10 + static_cast<std::uint64_t>(message[i] - '0');
    }
    if (i == start) return std::nullopt;
    return value;
  };
  auto i = at + lead.size();
  auto found = number(i);
  if (!found) return status;
  if (channel_limit) {
    if (message.compare(i, between.size(), between) != 0) return status;
    i += between.size();
    auto named = number(i);
    if (!named || *named != static_cast<std::uint64_t>(*channel_limit)) return status;
  }
  return too_large(*found, limit);
}

std::optional<std::string> not_ready(grpc::Channel& channel) {
  switch (channel.GetState(false)) {
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "the connection failed";
    case GRPC_CHANNEL_SHUTDOWN:
      return "the channel was shut down";
    default:
      return std::nullopt;
  }
}

}  // namespace corvantis::grpc_exec::detail
