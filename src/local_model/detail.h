// Internals of the local model client shared with its tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "local_model/local_model.h"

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
