// Internals of HTTP execution shared by its .cpp files and its tests.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_exec/http_exec.h"
#include "text/ascii.h"
#include "url/url.h"

namespace boost::asio {
class io_context;
}

namespace corvantis::http_exec::detail {

// ASCII helpers for header fields: names HTTP compares without case, and the
// spaces and tabs that may surround a value or a list element.
namespace ascii {

using text::ascii::iequals;
using text::ascii::to_lower;
using text::ascii::trim_ows;

}  // namespace ascii

// How response times are given: whole milliseconds for durationMs and atMs,
// tenths of a millisecond (halves away from zero) for the timing figures.
namespace timing {

inline double tenths_ms(std::chrono::nanoseconds d) {
  auto ns = d.count();
  double seconds = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return std::round(seconds * 10000.0) / 10.0;
}

inline std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace timing

// The sentences and labels of the module; every failure a call can end with
// is worded in labels.cpp.

// A failure of the HTTP client, as far as its sentence needs it.
struct ClientFailure {
  enum class Kind { builder, request, redirect, body, decode, upgrade };
  Kind kind = Kind::request;
  bool timeout = false;  // a time-out among the causes
  bool connect = false;  // arose while the connection was set up
  std::optional<std::string> url;
};

std::string describe_error(const ClientFailure& failure);
// How a failed libcurl transfer reads as a failure of the HTTP client.
// `os_errno` is CURLINFO_OS_ERRNO; `connected` says the connection (TLS
// included) was up; `head_seen` that the final head had arrived, so the
// failure came while the body was read.
ClientFailure curl_failure(CURLcode code, long os_errno, bool connected, bool head_seen, std::string url);
// The sentence such a transfer ends its call with.
std::string transfer_failure(CURLcode code, long os_errno, bool connected, bool head_seen, std::string url);
std::string unsupported_method(std::string_view method);
std::string invalid_url(std::string_view reason);
std::string unsupported_scheme(std::string_view scheme);
std::string invalid_body();
std::string client_not_created();
std::string timed_out();
std::string cancelled();
std::string internal_error();
// A call that could not get the memory it needed, whatever part ran out.
std::string out_of_memory();
std::string engine_not_started(std::string_view reason);

// curl's CURLINFO_HTTP_VERSION value to "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3".
std::string protocol_label(long curl_http_version);
// The first Content-Type value, trimmed and lower-cased, begins with text/event-stream.
bool is_event_stream(const std::vector<HttpHeader>& headers);

// A checked request, ready to be sent hop by hop.
struct Prepared {
  std::string method;
  url::Url url;
  std::vector<HttpHeader> headers;  // trimmed names, values untouched, user agent added
  std::string body;
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  bool follow_redirects = true;
  bool verify_tls = true;
};

Result<Prepared> prepare(HttpRequest& request);
bool has_header(const std::vector<HttpHeader>& headers, std::string_view name);
void remove_headers(std::vector<HttpHeader>& headers, std::initializer_list<std::string_view> names);

// Only a body in gzip alone is decoded; any other coding comes as sent.
bool gzip_alone(const std::vector<HttpHeader>& headers);

// Decodes a gzip-coded body piece by piece (several members in a row too).
// libcurl's own decoding would also take codings that were never asked for,
// and fail on ones it does not know.
class Gunzip {
 public:
  Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;
  ~Gunzip();
  // Hands the decoded bytes to `keep` in pieces; false on bytes that are not
  // gzip. `keep` returns false to stop early.
  bool feed(std::string_view in, const std::function<bool(std::string_view)>& keep);
  // The body ended at the end of a member (or held nothing at all).
  bool complete() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What the engine drives: one call, told when its current easy handle ends.
class Driven {
 public:
  virtual ~Driven() = default;
  virtual void on_done(CURLcode code) = 0;
};

// The engine: one libcurl multi handle on one event loop of its own. Every
// function but loop(), begin() and post() runs in a step: on the loop under a
// Step, or in what begin() runs.
namespace engine {
boost::asio::io_context& loop();
// Holds the engine's lock for one step; a handler on the loop opens with one.
class Step {
 public:
  Step();
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  std::lock_guard<std::mutex> hold_;
};
// Runs `start` as a step: at once on the calling thread when no step runs
// (so starting a call wakes no thread), otherwise on the loop.
void begin(std::function<void()> start);
// Runs `work` as a step on the loop.
void post(std::function<void()> work);
// Sets the options by which the engine sees the sockets of `easy`.
bool watch_sockets(CURL* easy);
// Starts `easy` at once; its CURLOPT_PRIVATE is the Driven told when it ends.
void add(CURL* easy);
void remove(CURL* easy);
// Running calls are owned here; everything else holds them weakly.
void adopt(std::shared_ptr<Driven> call);
void drop(Driven* call);
}  // namespace engine

}  // namespace corvantis::http_exec::detail
