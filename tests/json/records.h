// Small records shaped like the ones the executors read: a header of two
// required texts, a request of seven fields, and a call whose fields all have
// defaults.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "json/reader.h"

namespace corvantis::json::testing {

// The defaulted comparison lets tests match whole records and lists of them, member by member.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// The order is also the order of the array form, so `["X-A","1"]` gives name, then value. The
// trailing `true` marks a field whose absence is a failure.
inline constexpr std::array<Field<Header>, 2> header_fields{{
    {"name", member<&Header::name>, true},
    {"value", member<&Header::value>, true},
}};
// The quoted name is what sentences show, as in "expected struct HttpHeader"; it doesn't follow
// the C++ type's name.
inline constexpr RecordSpec<Header> header_spec{"HttpHeader", header_fields};

inline Result<Header> read_header(Reader& in) { return read_record(in, header_spec); }

// Replaces the contents of `out` instead of appending, and only after the whole list has been
// read; on failure `out` is left as it was.
inline Result<void> read_headers(Reader& in, std::vector<Header>& out) {
  auto list = read_list<Header>(in, read_header);
  if (!list) return std::move(list).failure();
  out = std::move(*list);
  return {};
}

// The initial values are what a record keeps for keys missing from the input. Tests initialize it
// by position, so the member order matters.
struct Request {
  std::string method;
  std::string url;
  std::vector<Header> headers;
  std::string body_base64;
  std::uint64_t timeout_ms = 0;
  bool disable_redirects = false;
  bool skip_tls_verification = false;
  bool operator==(const Request&) const = default;
};

// Only method and url are required. "headers" has its own lambda because its elements are records
// and go through read_headers. Reordering entries changes the meaning of array input.
inline constexpr std::array<Field<Request>, 7> request_fields{{
    {"method", member<&Request::method>, true},
    {"url", member<&Request::url>, true},
    {"headers", [](Reader& in, Request& r) { return read_headers(in, r.headers); }},
    {"bodyBase64", member<&Request::body_base64>},
    {"timeoutMs", member<&Request::timeout_ms>},
    {"disableRedirects", member<&Request::disable_redirects>},
    {"skipTlsVerification", member<&Request::skip_tls_verification>},
}};
inline constexpr RecordSpec<Request> request_spec{"HttpRequest", request_fields};

inline Result<Request> read_request(Reader& in) { return read_record(in, request_spec); }

// Members stand in the same order as the entries of call_fields, so one positional list of values
// describes both the record and its array form.
struct Call {
  std::string target, service, method;
  std::vector<Header> metadata;
  std::string body;
  std::uint64_t timeout_ms = 0;
  bool plaintext = false, skip_tls = false, reflection = false;
  std::string definition, server_name;
  bool emit_defaults = false;
  std::uint64_t max_mb = 0;
  bool operator==(const Call&) const = default;
};

// No entry is marked required, so an empty object or array is valid input.
inline constexpr std::array<Field<Call>, 13> call_fields{{
    {"target", member<&Call::target>},
    {"serviceName", member<&Call::service>},
    {"methodName", member<&Call::method>},
    {"metadata", [](Reader& in, Call& c) { return read_headers(in, c.metadata); }},
    {"bodyJson", member<&Call::body>},
    {"timeoutMs", member<&Call::timeout_ms>},
    {"plaintext", member<&Call::plaintext>},
    {"skipTlsVerification", member<&Call::skip_tls>},
    {"useReflection", member<&Call::reflection>},
    {"serviceDefinition", member<&Call::definition>},
    {"tlsServerName", member<&Call::server_name>},
    {"emitDefaultValues", member<&Call::emit_defaults>},
    {"maxResponseMessageMb", member<&Call::max_mb>},
}};
inline constexpr RecordSpec<Call> call_spec{"GrpcRequest", call_fields};

inline Result<Call> read_call(Reader& in) { return read_record(in, call_spec); }

// A streamed send: its own "callId" beside the request's keys at one level.
struct StreamSend {
  std::string call_id;
  Request request;
};

// "callId" comes back as the result, while the remaining members go to the callback, which fills
// `send.request` through the reference it captured.
inline Result<StreamSend> read_stream_send(Reader& in) {
  StreamSend send;
  auto call_id = read_beside_flattened(in, "StreamSend", "callId", [&send](auto& rest) -> Result<void> {
    // A failure returned from here comes out of read_beside_flattened, so the check on call_id
    // below covers the request as well.
    auto request = read_record_flattened(rest, request_spec);
    if (!request) return std::move(request).failure();
    send.request = std::move(*request);
    return {};
  });
  if (!call_id) return std::move(call_id).failure();
  send.call_id = std::move(*call_id);
  return send;
}

}  // namespace corvantis::json::testing
