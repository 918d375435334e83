// The local language-model client: lists the models of a server on this
// computer and gets one chat completion from it, over the server's
// OpenAI-style HTTP interface ("models" and "chat/completions").
//
// Every call is independent: a fresh HTTP client per request, no streaming,
// nothing cached. The base URL must name this computer, and the client never
// goes through a proxy, so a chat (and whatever the prompt holds) cannot leave
// the machine; requests go to the serialisation of the URL that was checked.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/fwd.h"
#include "url/url.h"

namespace corvantis::local_model {

// The argument of local_model_chat.
struct LocalModelChat {
  std::string base_url;
  std::string model;        // trimmed before use
  std::string system;       // sent only when not blank
  std::string prompt;       // sent unchanged, even when empty
  bool json = false;        // ask for an answer in JSON
  std::string json_schema;  // JSON Schema text, used only with `json`
};

// Object form, or the array form of 4 to 6 values in field order.
Result<LocalModelChat> read_local_model_chat(json::Reader& in);

// The reply of local_model_chat.
struct LocalModelAnswer {
  std::string text;   // the first choice's message content
  std::string model;  // the answer's "model" text, else the trimmed requested model
};

// Compact JSON {"text":…,"model":…}.
std::string to_json_text(const LocalModelAnswer& answer);

// The base URL, trimmed and without trailing "/", parsed and checked: http or
// https, and a host of this computer (localhost, 127.0.0.0/8 or ::1).
Result<url::Url> local_base_url(std::string_view text);
// The request URL of an interface path under the base.
std::string endpoint(const url::Url& base, std::string_view path);

// An answer body longer than this is refused (and not read further).
constexpr std::size_t kAnswerCap = 262144;

// Both run on the client's one thread, however many calls are under way, and
// call `done` once, there.
void local_model_list(std::string base_url, std::function<void(Result<std::vector<std::string>>)> done);
void local_model_chat(LocalModelChat request, std::function<void(Result<LocalModelAnswer>)> done);

}  // namespace corvantis::local_model
