// The local language-model client: lists the models of a server on this
// computer and gets one chat completion from it, over the server's
// OpenAI-style HTTP interface ("models" and "chat/completions").
//
// Every call is independent: a request of its own on the client's one libcurl
// multi handle (which may reuse a connection to the same server), no streaming,
// no answer cached. The base URL must name this computer, and the client never
// goes through a proxy, so a chat (and whatever the prompt holds) cannot leave
// the machine; requests go to the serialisation of the URL that was checked.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "json/fwd.h"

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

// Both run on the client's one thread, however many calls are under way, and
// call `done` once, there.
void local_model_list(std::string base_url, std::function<void(Result<std::vector<std::string>>)> done);
void local_model_chat(LocalModelChat request, std::function<void(Result<LocalModelAnswer>)> done);

}  // namespace corvantis::local_model
