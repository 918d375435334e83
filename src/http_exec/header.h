// HttpHeader: one named text pair (a request or response header, or a gRPC
// metadata entry) and its JSON readers and writers, apart from the rest of
// HTTP execution so that other record owners need only this.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "json/fwd.h"

namespace corvantis::http_exec {

// Kept exactly as spelled; users of the record trim and validate.
struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

// Object form {"name","value"} or sequence form [name, value].
Result<HttpHeader> read_header(json::Reader& in);
Result<std::vector<HttpHeader>> read_header_list(json::Reader& in);
void write_header_list(json::TextWriter& out, const std::vector<HttpHeader>& headers);
nlohmann::json to_json_value(const HttpHeader& header);
nlohmann::json to_json_value(const std::vector<HttpHeader>& headers);

}  // namespace corvantis::http_exec
