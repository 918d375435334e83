// The streamed routes: their bodies, and the streamed answer of "/v1/execute-stream".
#pragma once

#include <memory>
#include <string>

#include "http_exec/http_exec.h"
#include "json/fwd.h"
#include "web_agent/server.h"

namespace corvantis::web_agent::detail {

// The request with "callId" beside its own keys, and the call to cancel.
struct StreamSend {
  std::string call_id;
  http_exec::HttpRequest request;
};
struct StreamCancel {
  std::string call_id;
};
Result<StreamSend> read_stream_send(json::Reader& in);
Result<StreamCancel> read_stream_cancel(json::Reader& in);

// Head at once, lines as they come; owns the registration of the call.
Response execute_stream(std::shared_ptr<Agent> agent, std::shared_ptr<Execution> execution, const std::string& origin,
                        http_exec::HttpRequest request, http_exec::CancelReceiver cancel, http_exec::CallGuard guard,
                        Request& incoming);

}  // namespace corvantis::web_agent::detail
