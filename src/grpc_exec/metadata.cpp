// The user's metadata list into gRPC metadata, and received metadata back
// into a list for display.
#include "grpc_exec/detail.h"
#include "text/ascii.h"
#include "text/base64.h"
#include "text/unicode.h"

namespace corvantis::grpc_exec::detail {
namespace {

bool is_grpc_key(std::string_view key) {
  for (unsigned char c : key) {
    // gRPC aborts the process on any other key byte.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

bool is_grpc_text_value(std::string_view value) {
  for (unsigned char c : value) {
    // gRPC aborts the process on any other byte in a text value.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

Result<OutgoingMetadata> outgoing_metadata(const std::vector<HttpHeader>& metadata) {
  OutgoingMetadata out;
  for (const auto& entry : metadata) {
    std::string key = text::ascii::to_lower(text::trim(entry.name));
    if (key.empty()) continue;
    const bool binary = key.ends_with("-bin");
    if (!is_grpc_key(key) || (!binary && !is_grpc_text_value(entry.value))) {
      return fail("Invalid gRPC metadata " + text::quoted(key));
    }
    out.emplace_back(std::move(key), entry.value);
  }
  return out;
}

std::vector<HttpHeader> headers_from_metadata(const Metadata& metadata) {
  std::vector<HttpHeader> headers;
  for (const auto& [name_ref, value_ref] : metadata) {
    std::string_view name(name_ref.data(), name_ref.size());
    std::string_view value(value_ref.data(), value_ref.size());
    if (name == "grpc-status" || name == "grpc-message" || name == "grpc-status-details-bin") continue;
    HttpHeader header{std::string(name), {}};
    if (name.ends_with("-bin")) {
      // gRPC hands binary values over already decoded.
      header.value = text::base64_encode(value);
    } else {
      bool printable = true;
      for (unsigned char c : value) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) printable = false;
      }
      if (printable) header.value = std::string(value);
    }
    headers.push_back(std::move(header));
  }
  return headers;
}

std::uint64_t metadata_size(const Metadata& metadata) {
  constexpr std::uint64_t per_entry = 32;  // RFC 7541's overhead of one header field
  std::uint64_t size = 0;
  for (const auto& [name, value] : metadata) size += name.size() + value.size() + per_entry;
  return size;
}

}  // namespace corvantis::grpc_exec::detail
