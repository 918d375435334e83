// Stand-in for the HTTP module's header record until that module is on main.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvantis::http_exec {

struct HttpHeader {
  std::string name;
  std::string value;
};

Result<std::vector<HttpHeader>> read_header_list(json::Reader& in);
void write_header_list(json::TextWriter& out, const std::vector<HttpHeader>& headers);
nlohmann::json to_json_value(const std::vector<HttpHeader>& headers);
void install_crypto_provider();

}  // namespace corvantis::http_exec
