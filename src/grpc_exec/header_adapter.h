// The header record of gRPC metadata, kept here until the HTTP module that
// owns it is on main; then this file gives way to that module's header.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvantis::grpc_exec {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Lists as JSON arrays of {"name","value"} objects (or [name, value] pairs).
Result<std::vector<HttpHeader>> read_header_list(json::Reader& in);
void write_header_list(json::TextWriter& out, const std::vector<HttpHeader>& headers);
nlohmann::json to_json_value(const std::vector<HttpHeader>& headers);

}  // namespace corvantis::grpc_exec
