// HTTP execution: the request and response records, the call registry, the
// executor and the handlers of the HTTP commands.
//
// One request record goes in, one response record (or one sentence for the
// user) comes out. Every transfer of the process is driven by one libcurl multi
// handle on one Boost.Asio event loop, so many calls cost sockets and buffers,
// not threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/timeouts.h"
#include "base/version.h"
#include "http_exec/header.h"
#include "json/fwd.h"

namespace corvantis::http_exec {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body_base64;
  std::uint64_t timeout_ms = 0;  // 0: the default time-out
  bool disable_redirects = false;
  bool skip_tls_verification = false;
  bool operator==(const HttpRequest&) const = default;
};

// Object form or the seven-element array form.
Result<HttpRequest> read_http_request(json::Reader& in);
// The request's keys set aside by an enclosing record (buffered content); the
// members it takes are removed, the others stay for the enclosing record.
Result<HttpRequest> read_http_request_flattened(std::vector<std::pair<std::string, json::Content>>& members);

struct HttpTimings {
  double wait_ms = 0;      // start until the final response head
  double download_ms = 0;  // head until the body was read
  double total_ms = 0;
  std::string protocol = "HTTP/1.1";
  bool coarse = true;  // only these two phases are measured
};

struct HttpResponse {
  std::uint16_t status_code = 0;
  std::string status;
  std::vector<HttpHeader> headers;  // names in lower case, grouped by first appearance
  std::string body_base64;
  std::uint64_t duration_ms = 0;
  bool truncated = false;
  HttpTimings timings;
  std::optional<bool> stream_stopped;  // only on a body passed on as chunks
};

struct HttpStreamChunk {
  std::string body_base64;
  std::uint64_t at_ms = 0;
};

// Text form: compact JSON, members in declared order (replies, channel messages).
std::string to_json_text(const HttpResponse& response);
std::string to_json_text(const HttpStreamChunk& chunk);
std::string to_json_text(const HttpTimings& timings);
// The same text in three pieces, the base64 body apart and not copied, so
// that a reply of many megabytes can be written out without being joined.
struct TextPieces {
  std::string head, body, tail;
};
TextPieces to_json_text_pieces(HttpResponse&& response);
void write_timings(json::TextWriter& out, const HttpTimings& timings);
// Value form: objects with their keys sorted (the agent's answers).
nlohmann::json to_json_value(const HttpResponse& response);
nlohmann::json to_json_value(const HttpStreamChunk& chunk);
nlohmann::json to_json_value(const HttpTimings& timings);

namespace detail {
struct CancelSignal;
}

// The receiving side of a call's cancel signal. The signal is a level: once
// set it stays set. Releasing the receiver makes later cancels fail.
class CancelReceiver {
 public:
  CancelReceiver() = default;
  explicit CancelReceiver(std::shared_ptr<detail::CancelSignal> signal);
  CancelReceiver(CancelReceiver&&) noexcept = default;
  CancelReceiver& operator=(CancelReceiver&& other) noexcept;
  ~CancelReceiver();

  bool cancelled() const;
  // `wake` runs once (on the thread that cancels, or at once if already
  // cancelled) when the value becomes true; never when the sender is released
  // first. Replaces an earlier watcher.
  void watch(std::function<void()> wake);
  // Sets this call's own signal (not whatever the registry holds under its id).
  std::function<void()> canceller() const;
  void reset();

 private:
  std::shared_ptr<detail::CancelSignal> signal_;
};

// Holds one registration; its release removes that registration, and only it:
// a newer call registered under the same id keeps its entry.
class CallGuard {
 public:
  CallGuard() = default;
  CallGuard(std::string id, std::shared_ptr<detail::CancelSignal> signal);
  CallGuard(CallGuard&& other) noexcept = default;
  CallGuard& operator=(CallGuard&& other) noexcept;
  ~CallGuard();
  const std::string& id() const { return id_; }
  void reset();

 private:
  std::string id_;
  std::shared_ptr<detail::CancelSignal> signal_;
};

// Enters a fresh signal under `id`, replacing (and closing) an older one.
// "Internal error" only when memory for the entry cannot be had.
Result<std::pair<CallGuard, CancelReceiver>> register_call(std::string id);
// Sets the signal under `id`; true when the call still holds its receiver.
bool cancel_call(std::string_view id);

struct StreamControl {
  std::function<void(HttpStreamChunk)> on_chunk;  // runs in a step of the engine: must not block
  CancelReceiver cancel;
};

// Called exactly once, on any thread (often in a step of the engine, so it
// must not block); the StreamControl is released before.
using Done = std::function<void(Result<HttpResponse>)>;

void execute_with(HttpRequest request, std::optional<StreamControl> control, Done done);
void execute(HttpRequest request, Done done);

constexpr unsigned kRedirectLimit = 10;
// The most body bytes one call keeps (20 MiB); memory per call stays bounded.
constexpr std::size_t kBodyCap = 20971520;
constexpr std::string_view kUserAgent = "Corvantis-Desktop/" CORVANTIS_VERSION;

// "404 Not Found", or the code alone when it has no phrase.
std::string status_text(std::uint16_t code);

// Hands one call over to the engine with no thread between where it can:
// `start` (which decodes the call and starts it, through the commands below
// or execute_with) runs at once on the calling thread when the call's
// encoded arguments take at most kHandOverBytes, so the engine takes the
// transfer straight from that thread and answers from its own; a larger one
// runs on a worker of the runtime, so that decoding its body holds up
// neither the caller's loop nor the engine. Any thread.
void hand_over(std::size_t argument_bytes, std::function<void()> start);
constexpr std::size_t kHandOverBytes = 64 * 1024;

void execute_http(HttpRequest request, Done done);
// Registers the call as "page|" + call_id, streams chunks on `on_chunk`, and
// cancels the call when the page that owns the channel is gone.
void execute_http_stream(HttpRequest request, std::string call_id, std::shared_ptr<Channel> on_chunk, Done done);
bool cancel_http(std::string_view call_id);

}  // namespace corvantis::http_exec
