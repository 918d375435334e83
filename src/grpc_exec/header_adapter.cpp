#include "grpc_exec/header_adapter.h"

#include <array>

namespace corvantis::grpc_exec {
namespace {

constexpr std::array<json::Field<HttpHeader>, 2> header_fields{{
    {"name", &json::member<&HttpHeader::name>, true},
    {"value", &json::member<&HttpHeader::value>, true},
}};
constexpr json::RecordSpec<HttpHeader> header_spec{"HttpHeader", header_fields};

Result<HttpHeader> read_header(json::Reader& in) { return json::read_record(in, header_spec); }

}  // namespace

Result<std::vector<HttpHeader>> read_header_list(json::Reader& in) { return json::read_list(in, &read_header); }

void write_header_list(json::TextWriter& out, const std::vector<HttpHeader>& headers) {
  out.begin_array();
  for (const auto& header : headers) {
    out.begin_object();
    out.key("name").string(header.name);
    out.key("value").string(header.value);
    out.end_object();
  }
  out.end_array();
}

nlohmann::json to_json_value(const std::vector<HttpHeader>& headers) {
  auto list = nlohmann::json::array();
  for (const auto& header : headers) list.push_back({{"name", header.name}, {"value", header.value}});
  return list;
}

}  // namespace corvantis::grpc_exec
