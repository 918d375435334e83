// Arbitrary bytes as the body of each execution route, read by the route's
// own record reader. The text and a parsed tree of it read alike, and a
// streamed send is the request it carries plus its "callId".
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "grpc_exec/grpc_exec.h"
#include "json/reader.h"
#include "web_agent/stream.h"

namespace {

using namespace corvantis;

template <class T>
Result<T> read(std::string_view body, Result<T> (*reader)(json::Reader&)) {
  auto record = json::from_text<T>(body, reader);
  if (!record && record.error().empty()) std::abort();
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = read(body, http_exec::read_http_request);
  (void)read(body, grpc_exec::read_grpc_request);
  (void)read(body, grpc_exec::read_reflection_request);
  (void)read(body, web_agent::detail::read_stream_cancel);
  auto send = read(body, web_agent::detail::read_stream_send);

  auto tree = nlohmann::json::parse(body, nullptr, false);
  if (tree.is_discarded()) return 0;
  auto from_tree = json::from_value<http_exec::HttpRequest>(tree, http_exec::read_http_request);
  if (request && (!from_tree || *from_tree != *request)) std::abort();
  if (send) {
    tree.erase("callId");
    auto carried = json::from_value<http_exec::HttpRequest>(tree, http_exec::read_http_request);
    if (!carried || *carried != send->request) std::abort();
  }
  return 0;
}
