// The streamed answer of "/v1/execute-stream".
#pragma once

#include <memory>
#include <string>

#include "http_exec/http_exec.h"
#include "web_agent/server.h"

namespace corvantis::web_agent::detail {

// Head at once, lines as they come; owns the registration of the call.
Response execute_stream(std::shared_ptr<Agent> agent, std::shared_ptr<Execution> execution, const std::string& origin,
                        http_exec::HttpRequest request, http_exec::CancelReceiver cancel, http_exec::CallGuard guard,
                        Request& incoming);

}  // namespace corvantis::web_agent::detail
