// Internals of the local model client shared with its tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "local_model/local_model.h"
#include "url/url.h"

namespace corvantis::local_model {

// The base URL, trimmed and without trailing "/", parsed and checked: http or
// https, and a host of this computer (localhost, 127.0.0.0/8 or ::1).
Result<url::Url> local_base_url(std::string_view text);
// The request URL of an interface path under the base.
std::string endpoint(const url::Url& base, std::string_view path);

}  // namespace corvantis::local_model

namespace corvantis::local_model::detail {

// What the HTTP client of every request is given.
struct ClientSettings {
  // From connecting until the whole answer has been read.
  std::chrono::milliseconds timeout{300000};
};

// The commands' work on the client's thread, waited for on the calling one.
Result<std::vector<std::string>> list_models(std::string_view base_url, const ClientSettings& settings);
Result<LocalModelAnswer> chat(const LocalModelChat& request, const ClientSettings& settings);

}  // namespace corvantis::local_model::detail
